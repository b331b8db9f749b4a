import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A question with a quiet answer ("رجوع" unless told) and a filled
// confirming button; `answered(true)`
// only for the confirming button, `answered(false)` for any other close.
KDialog {
    id: dialog
    property string text
    property string confirmText
    property string cancelText: "رجوع"
    property bool destructive: false
    property bool answer: false
    signal answered(bool yes)

    width: Math.min(parent ? parent.width - 40 : 420, 420)
    onClosed: answered(answer)

    Label {
        LayoutMirroring.enabled: true
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
        text: dialog.text
        font.pixelSize: 14
        lineHeight: 1.5
    }
    footer: DialogButtons {
        KButton {
            objectName: "confirmNo"
            kind: "text"
            text: dialog.cancelText
            onClicked: { dialog.answer = false; dialog.close() }
        }
        KButton {
            objectName: "confirmYes"
            text: dialog.confirmText
            fill: dialog.destructive ? "#B3261E" : "#147D72"
            onClicked: { dialog.answer = true; dialog.close() }
        }
    }
}
