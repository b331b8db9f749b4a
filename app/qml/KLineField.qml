import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A one-line outlined field like KTextField for account data: `secret`
// hides the characters (passwords), `leftToRight` keeps addresses and
// e-mails left to right inside the right-to-left screens.
Column {
    id: field
    property alias text: input.text
    property alias input: input
    property string label
    property string hint
    property string note
    property bool secret: false
    property bool leftToRight: false
    property int maximumLength: 256
    signal submitted()
    spacing: 4

    Accessible.name: label

    Rectangle {
        width: parent.width
        height: 56
        radius: 16
        color: field.enabled ? "white" : "#F1F4F3"
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? "#147D72" : "#E0E7E4"

        Label {
            readonly property bool up: input.activeFocus || input.text.length > 0
            x: 14
            y: up ? 4 : (parent.height - height) / 2
            text: field.label
            font.pixelSize: up ? 11 : 15
            color: input.activeFocus ? "#147D72" : "#607D8B"
        }
        Label {
            x: 14
            y: 24
            visible: field.hint !== "" && input.activeFocus && input.text.length === 0
            text: field.hint
            color: "#9AABA6"
            font.pixelSize: 15
        }
        TextInput {
            id: input
            anchors.fill: parent
            anchors.topMargin: 24
            anchors.bottomMargin: 8
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            LayoutMirroring.enabled: false
            // Unmirrored, so that the side is the one named here.
            horizontalAlignment: field.leftToRight ? TextInput.AlignLeft : TextInput.AlignRight
            clip: true
            enabled: field.enabled
            maximumLength: field.maximumLength
            echoMode: field.secret ? TextInput.Password : TextInput.Normal
            inputMethodHints: field.secret ? (Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                              | Qt.ImhNoAutoUppercase) : Qt.ImhNone
            font.pixelSize: 15
            font.family: "Noto Sans Arabic"
            color: "#1B1F1E"
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            // A hidden field reports itself as a password field by its echo
            // mode; Qt drops the name of one marked with passwordEdit, which
            // would leave a screen reader saying only "password".
            Accessible.name: field.label
            onAccepted: field.submitted()
        }
    }
    Label {
        visible: field.note !== ""
        width: parent.width
        text: field.note
        color: "#607D8B"
        font.pixelSize: 12
    }
}
