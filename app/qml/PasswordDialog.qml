import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Changes the account's password; this device stays signed in with the
// server's replacement token. Cannot be dismissed while saving.
Dialog {
    id: dialog
    objectName: "passwordDialog"
    required property SettingsController controller
    // Shows the application-wide notice after a change.
    required property var messageBar
    property bool saving: false
    property string error: ""
    signal finished()

    title: "تغيير كلمة المرور"
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 430, 430)
    height: Math.min(implicitHeight, parent ? parent.height - 40 : implicitHeight)
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { text: dialog.title }
    closePolicy: saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: finished()

    // The dialog's own checks first; then the store repeats two of them
    // and adds its own.
    function submit() {
        if (saving) return
        const refusal = controller.passwordRefusal(current.text, next.text, confirmation.text)
        if (refusal !== "") {
            error = refusal
            return
        }
        saving = true
        error = ""
        controller.changePassword(current.text, next.text, confirmation.text, function (ok, message) {
            if (!dialog.visible) return
            dialog.saving = false
            if (ok) {
                dialog.close()
                dialog.messageBar.showError("تغيّرت كلمة المرور. أعد ربط الأجهزة الأخرى وChatGPT وZel.")
                return
            }
            dialog.error = message
        })
    }

    Flickable {
        width: dialog.availableWidth
        height: Math.min(content.implicitHeight, dialog.availableHeight)
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            width: parent.width
            spacing: 12
            Label {
                width: parent.width
                wrapMode: Text.Wrap
                text: "تبقى مسجّل الدخول هنا. ستحتاج الأجهزة الأخرى وChatGPT والسكرتيرة Zel إلى إعادة الربط."
            }
            KLineField {
                id: current
                objectName: "password-current"
                width: parent.width
                label: "كلمة المرور الحالية"
                secret: true
                enabled: !dialog.saving
                onSubmitted: dialog.submit()
            }
            KLineField {
                id: next
                objectName: "password-new"
                width: parent.width
                label: "كلمة المرور الجديدة"
                note: "12 حرفًا على الأقل"
                secret: true
                enabled: !dialog.saving
                onSubmitted: dialog.submit()
            }
            KLineField {
                id: confirmation
                objectName: "password-confirmation"
                width: parent.width
                label: "تأكيد كلمة المرور الجديدة"
                secret: true
                enabled: !dialog.saving
                onSubmitted: dialog.submit()
            }
            Label {
                objectName: "passwordError"
                visible: dialog.error !== ""
                width: parent.width
                text: dialog.error
                color: "#B3261E"
                wrapMode: Text.Wrap
            }
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.bottomMargin: 16 }
        KButton {
            objectName: "passwordCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !dialog.saving
            onClicked: dialog.close()
            Layout.bottomMargin: 16
        }
        KButton {
            objectName: "passwordSave"
            text: dialog.saving ? "جاري التغيير…" : "حفظ كلمة المرور"
            enabled: !dialog.saving
            onClicked: dialog.submit()
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
        }
        Item { implicitWidth: 8 }
    }
}
