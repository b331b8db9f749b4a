import QtQuick
import QtQuick.Controls.Material

// Shown while the application's data is being opened.
Item {
    BusyIndicator {
        objectName: "loading-indicator"
        anchors.centerIn: parent
        running: parent.visible
        Accessible.name: "جار التحميل"
    }
}
