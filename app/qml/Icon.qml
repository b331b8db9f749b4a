import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// A tinted icon from the module's icon set, by name.
Item {
    id: icon
    property string name
    property int size: 24
    property color color: "#607D8B"
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    IconImage {
        anchors.fill: parent
        source: icon.name ? "icons/" + icon.name + ".svg" : ""
        sourceSize: Qt.size(icon.size, icon.size)
        color: icon.color
    }
}
