import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import "Icons.js" as Icons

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
        source: icon.name ? Icons.source(icon.name) : ""
        sourceSize: Qt.size(icon.size, icon.size)
        color: icon.color
    }
}
