import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "Icons.js" as Icons

// Shown when the application's data could not be opened.
Item {
    id: page

    property alias text: message.text
    signal retry()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Image {
            objectName: "error-icon"
            Layout.alignment: Qt.AlignHCenter
            source: Icons.source("storage")
            sourceSize: Qt.size(48, 48)
            Accessible.ignored: true
        }
        Label {
            id: message
            objectName: "error-text"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 16
        }
        KButton {
            objectName: "retry"
            Layout.alignment: Qt.AlignHCenter
            text: "إعادة المحاولة"
            onClicked: page.retry()
        }
    }
}
