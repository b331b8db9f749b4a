import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An outlined text field on white with a floating label, radius 16. Typing
// stops at `maximumLength`; `counter` shows the count under the field.
Column {
    id: field
    property alias text: input.text
    property alias input: input
    property string label
    property string hint
    property int maximumLength: 256
    property bool counter: false
    property int minLines: 1
    property int maxLines: 1
    property bool submitOnEnter: true
    // Takes the keyboard focus when its popup or page gets it.
    property bool autoFocus: false
    signal submitted()
    spacing: 4

    Accessible.name: label || hint

    Rectangle {
        width: parent.width
        height: Math.max(52, Math.min(input.contentHeight, input.font.pixelSize * 1.5 * field.maxLines)
                         + 30)
        radius: 16
        color: "white"
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? "#147D72" : "#E0E7E4"

        Label {
            id: floating
            readonly property bool up: input.activeFocus || input.text.length > 0
            x: 14
            y: up ? 4 : (parent.height - height) / 2
            text: field.label || (input.activeFocus ? "" : field.hint)
            font.pixelSize: up ? 11 : 15
            color: input.activeFocus ? "#147D72" : "#607D8B"
            visible: text !== "" && (field.label !== "" || input.text.length === 0)
        }
        Label {
            x: 14
            y: 22
            visible: field.label !== "" && field.hint !== "" && input.activeFocus && input.text.length === 0
            text: field.hint
            color: "#9AABA6"
            font.pixelSize: 15
        }
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.topMargin: field.label !== "" ? 20 : 14
            anchors.bottomMargin: 8
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            contentHeight: input.contentHeight
            clip: true
            TextEdit {
                id: input
                focus: field.autoFocus
                width: flick.width
                wrapMode: field.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
                font.pixelSize: 15
                font.family: "Noto Sans Arabic"
                color: "#1B1F1E"
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: field.label || field.hint
                Keys.onReturnPressed: (event) => submitOrBreak(event)
                Keys.onEnterPressed: (event) => submitOrBreak(event)
                function submitOrBreak(event) {
                    if (!field.submitOnEnter || (field.maxLines > 1 && (event.modifiers & Qt.ShiftModifier))) {
                        event.accepted = false
                        return
                    }
                    field.submitted()
                }
                onTextChanged: {
                    if (length > field.maximumLength) {
                        const pos = cursorPosition
                        text = text.substring(0, field.maximumLength)
                        cursorPosition = Math.min(pos, field.maximumLength)
                    }
                }
            }
        }
    }
    Label {
        visible: field.counter
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: input.length + "/" + field.maximumLength
        color: "#607D8B"
        font.pixelSize: 12
    }
}
