import QtQuick
import QtQuick.Controls.Material
import Korvel.App

// The home screen for a ready store.
Item {
    id: home

    required property AppStore store
    required property var messenger

    Label {
        anchors.centerIn: parent
        text: "\u2066Korvel\u2069"
        font.pixelSize: 28
        color: "#147D72"
    }
}
