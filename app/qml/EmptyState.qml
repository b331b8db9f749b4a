import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A centred icon, title and message for an empty list.
Column {
    id: empty
    property string icon
    property string title
    property string message
    spacing: 12

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 88
        height: 88
        radius: 24
        color: Qt.rgba(0.64, 0.95, 0.89, 0.45)
        Icon {
            anchors.centerIn: parent
            name: empty.icon
            size: 44
            color: "#147D72"
        }
    }
    Label {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: empty.title
        font.pixelSize: 22
        font.weight: Font.Bold
    }
    Label {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: empty.message
        font.pixelSize: 14
        lineHeight: 1.5
        color: "#607D8B"
    }
}
