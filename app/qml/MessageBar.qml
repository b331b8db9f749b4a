import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "Icons.js" as Icons

// A floating message bar at the bottom of the page: an error for 4 seconds,
// or a note with an action that stays until acted on or closed.
Rectangle {
    id: bar
    objectName: "messageBar"
    property string text
    property string actionText
    property var action: null
    // Room kept free at the bottom of the page, such as a navigation bar.
    property real bottomInset: 0
    signal closed()

    function show(message) {
        bar.text = message === undefined || message === null ? "" : String(message)
        bar.actionText = ""
        bar.action = null
        bar.visible = true
        timer.restart()
    }
    function showAction(message, label, callback) {
        bar.text = message
        bar.actionText = label
        bar.action = callback
        bar.visible = true
        timer.stop()
    }
    function hide() {
        visible = false
        timer.stop()
    }

    visible: false
    // An alert that appears: screen readers speak it as it shows.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: bar.text
    z: 1000
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24 + bottomInset
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    width: Math.min(parent.width - 32, 560)
    height: Math.max(48, content.implicitHeight + 20)
    radius: 8
    color: "#2E3332"

    Timer {
        id: timer
        interval: 4000
        onTriggered: bar.visible = false
    }
    Row {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8
        Label {
            objectName: "messageText"
            width: parent.width - (actionButton.visible ? actionButton.width + closeButton.width + 16 : 0)
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignLeft
            text: bar.text
            color: "white"
            wrapMode: Text.Wrap
            font.pixelSize: 14
        }
        KButton {
            id: actionButton
            objectName: "messageAction"
            visible: bar.actionText !== ""
            kind: "text"
            tint: "#8EF2DF"
            text: bar.actionText
            anchors.verticalCenter: parent.verticalCenter
            onClicked: {
                const callback = bar.action
                bar.hide()
                if (callback) callback()
            }
        }
        IconButton {
            id: closeButton
            visible: actionButton.visible
            Accessible.name: "إغلاق"
            icon.source: Icons.source("close")
            icon.color: "white"
            anchors.verticalCenter: parent.verticalCenter
            onClicked: bar.hide()
        }
    }
}
