import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A question with "رجوع" and a filled confirming button; `answered(true)`
// only for the confirming button, `answered(false)` for any other close.
Dialog {
    id: dialog
    property string text
    property string confirmText
    property bool destructive: false
    property bool answer: false
    signal answered(bool yes)

    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 420, 420)
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { text: dialog.title }
    onClosed: answered(answer)

    Label {
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        text: dialog.text
        font.pixelSize: 14
        lineHeight: 1.5
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.bottomMargin: 16 }
        KButton {
            objectName: "confirmNo"
            Layout.bottomMargin: 16
            kind: "text"
            text: "رجوع"
            onClicked: { dialog.answer = false; dialog.close() }
        }
        KButton {
            objectName: "confirmYes"
            text: dialog.confirmText
            background: Rectangle { radius: 16; color: dialog.destructive ? "#B3261E" : "#147D72" }
            onClicked: { dialog.answer = true; dialog.close() }
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
        }
        Item { implicitWidth: 8 }
    }
}
