import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel.App

// An outlined text field on white with a floating label, radius 16, laid out
// right to left whatever surrounds it: label, hint, icon and an empty field's
// caret start at the right. A multi-line field shows `minLines` to
// `maxLines` lines and scrolls with the caret beyond that; a one-line field
// turns pasted line breaks into spaces. Typing stops at `maximumLength`
// UTF-16 units without splitting a surrogate pair; `counter` shows the count
// under the field.
Column {
    id: field
    property alias text: input.text
    property alias input: input
    // The floating label, or the hint of a field without a label.
    readonly property alias labelItem: floating
    property string label
    property string hint
    property string iconName
    property int maximumLength: 256
    property bool counter: false
    property int minLines: 1
    property int maxLines: 1
    property bool submitOnEnter: true
    // Takes the keyboard focus when its popup or page gets it.
    property bool autoFocus: false
    signal submitted()
    spacing: 4

    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    Accessible.name: label || hint

    FontMetrics { id: metrics; font: input.font }

    Rectangle {
        id: box
        readonly property real lineHeight: Math.ceil(metrics.lineSpacing)
        readonly property real textHeight: Math.min(Math.max(input.contentHeight, lineHeight * field.minLines),
                                                    lineHeight * field.maxLines)
        // Room above and below the text: a labelled field keeps the label's
        // line free; a lone line sits in the middle of the 48 high box.
        readonly property real topInset: field.label !== "" ? 24
                                         : (field.maxLines > 1 ? 12 : Math.max(6, (48 - lineHeight) / 2))
        readonly property real bottomInset: field.label !== "" || field.maxLines > 1 ? 8 : topInset
        width: parent.width
        height: Math.max(field.label !== "" ? 56 : 48, textHeight + topInset + bottomInset)
        radius: 16
        color: "white"
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? "#147D72" : "#E0E7E4"

        Icon {
            id: icon
            visible: field.iconName !== ""
            name: field.iconName
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            id: floating
            readonly property bool up: field.label !== "" && (input.activeFocus || input.length > 0)
            anchors.left: icon.visible ? icon.right : parent.left
            anchors.leftMargin: icon.visible ? 10 : 14
            anchors.right: parent.right
            anchors.rightMargin: 14
            y: up ? 6 : (field.minLines > 1 ? box.topInset : (parent.height - height) / 2)
            horizontalAlignment: Text.AlignLeft
            elide: Text.ElideRight
            text: field.label || field.hint
            font.pixelSize: up ? 11 : 15
            color: field.label === "" ? "#9AABA6" : (input.activeFocus ? "#147D72" : "#607D8B")
            visible: field.label !== "" || input.length === 0
        }
        Label {
            // The hint of a labelled field, once the label has moved up.
            anchors.left: flick.left
            anchors.right: flick.right
            y: flick.y
            horizontalAlignment: Text.AlignLeft
            visible: field.label !== "" && field.hint !== "" && input.activeFocus && input.length === 0
            text: field.hint
            color: "#9AABA6"
            font.pixelSize: 15
        }
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.topMargin: box.topInset
            anchors.bottomMargin: box.bottomInset
            anchors.leftMargin: icon.visible ? icon.width + 24 : 14
            anchors.rightMargin: 14
            contentWidth: width
            contentHeight: input.contentHeight
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // Keeps the caret in view as lines are added or the caret moves.
            function follow(caret) {
                if (caret.y < contentY)
                    contentY = caret.y
                else if (caret.y + caret.height > contentY + height)
                    contentY = caret.y + caret.height - height
            }
            TextEdit {
                id: input
                focus: field.autoFocus
                width: flick.width
                wrapMode: field.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
                // Mirrored with the layout: an empty field's caret starts at the right.
                horizontalAlignment: TextEdit.AlignLeft
                font.pixelSize: 15
                font.family: "Noto Sans Arabic"
                color: "#1B1F1E"
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: field.label || field.hint
                Keys.onReturnPressed: (event) => submitOrBreak(event)
                Keys.onEnterPressed: (event) => submitOrBreak(event)
                onCursorRectangleChanged: flick.follow(cursorRectangle)
                function submitOrBreak(event) {
                    if (!field.submitOnEnter || (field.maxLines > 1 && (event.modifiers & Qt.ShiftModifier))) {
                        event.accepted = false
                        return
                    }
                    field.submitted()
                }
                onTextChanged: {
                    let value = text
                    if (field.maxLines === 1 && /[\r\n\u2028\u2029]/.test(value))
                        value = value.replace(/\r\n|[\r\n\u2028\u2029]/g, " ")
                    if (value.length > field.maximumLength) {
                        let cut = field.maximumLength
                        const last = value.charCodeAt(cut - 1)
                        if (last >= 0xD800 && last <= 0xDBFF) --cut
                        value = value.substring(0, cut)
                    }
                    if (value !== text) {
                        const pos = cursorPosition
                        text = value
                        cursorPosition = Math.min(pos, value.length)
                    }
                }
            }
        }
    }
    Label {
        objectName: "fieldCounter"
        visible: field.counter
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: Display.number(input.length, Display.digits) + "/"
              + Display.number(field.maximumLength, Display.digits)
        color: "#607D8B"
        font.pixelSize: 12
    }
}
