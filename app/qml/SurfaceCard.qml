import QtQuick
import QtQuick.Controls

// A white card with a thin light border and rounded corners; its content is
// laid out by the user inside `spacing` of the edges.
Rectangle {
    id: card
    property real spacing: 16
    default property alias content: inner.data
    color: "white"
    radius: 20
    border.color: "#E1E8E5"
    border.width: 1
    clip: true
    implicitHeight: inner.childrenRect.height + 2 * spacing

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.spacing
    }
}
