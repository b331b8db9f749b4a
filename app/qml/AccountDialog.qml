import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Signs in to an account on the sync server, or creates one, and closes once
// the account is active and has synced. Tapping outside closes it at any
// time; a running attempt then goes on without it.
Dialog {
    id: dialog
    objectName: "accountDialog"
    required property SettingsController controller
    property bool createAccount: false
    property bool importGuestData: false
    property bool connecting: false
    property string error: ""
    signal finished()

    title: createAccount ? "حساب جديد" : "ربط الحساب"
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 430, 430)
    height: Math.min(implicitHeight, parent ? parent.height - 40 : implicitHeight)
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { objectName: "accountTitle"; text: dialog.title }
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: finished()

    function submit() {
        if (connecting) return
        connecting = true
        error = ""
        controller.connectAccount(createAccount, email.text, importGuestData, displayName.text,
                                  password.text, url.text, function (ok, message) {
            if (!dialog.visible) return
            if (ok) {
                dialog.close()
                return
            }
            dialog.connecting = false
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
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: content
            width: parent.width
            spacing: 12

            KLineField {
                id: url
                objectName: "accountUrl"
                // Always carries the store's address, so that a configured
                // server is used when the field is hidden.
                visible: dialog.controller.serverUrl === ""
                width: parent.width
                label: "عنوان خادم Korvel"
                hint: "https://korvel.example.org"
                leftToRight: true
                text: dialog.controller.serverUrl
                input.inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                enabled: !dialog.connecting
                onSubmitted: dialog.submit()
            }
            KLineField {
                id: email
                objectName: "accountEmail"
                width: parent.width
                label: "البريد الإلكتروني"
                leftToRight: true
                text: dialog.controller.email
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                enabled: !dialog.connecting
                onSubmitted: dialog.submit()
            }
            KLineField {
                id: displayName
                objectName: "accountDisplayName"
                visible: dialog.createAccount
                width: parent.width
                label: "اسمك"
                enabled: !dialog.connecting
                onSubmitted: dialog.submit()
            }
            KLineField {
                id: password
                objectName: "accountPassword"
                width: parent.width
                label: "كلمة المرور"
                secret: true
                enabled: !dialog.connecting
                onSubmitted: dialog.submit()
            }
            RowLayout {
                visible: dialog.controller.offersGuestImport
                width: parent.width
                spacing: 4
                KCheckBox {
                    id: guestChoice
                    objectName: "importGuest"
                    Layout.alignment: Qt.AlignTop
                    enabled: !dialog.connecting
                    checked: dialog.importGuestData
                    onToggled: dialog.importGuestData = checked
                    Accessible.name: "انقل مهام هذا الجهاز إلى حسابي"
                }
                Column {
                    Layout.fillWidth: true
                    topPadding: 12
                    spacing: 2
                    Label {
                        width: parent.width
                        text: "انقل مهام هذا الجهاز إلى حسابي"
                        wrapMode: Text.Wrap
                    }
                    Label {
                        width: parent.width
                        text: "سترفع تلقائيًا بعد ربط الحساب. بدون الاختيار تبقى في وضع الضيف."
                        color: "#607D8B"
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }
            }
            Label {
                objectName: "accountError"
                visible: dialog.error !== ""
                width: parent.width
                text: dialog.error
                color: "#B3261E"
                wrapMode: Text.Wrap
            }
            KButton {
                objectName: "accountModeSwitch"
                kind: "text"
                enabled: !dialog.connecting
                text: dialog.createAccount ? "لدي حساب بالفعل" : "إنشاء حساب جديد"
                onClicked: dialog.createAccount = !dialog.createAccount
            }
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.bottomMargin: 16 }
        KButton {
            objectName: "accountCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !dialog.connecting
            onClicked: dialog.close()
            Layout.bottomMargin: 16
        }
        KButton {
            objectName: "accountSubmit"
            text: dialog.connecting ? "جاري الربط…" : (dialog.createAccount ? "إنشاء وربط" : "دخول")
            enabled: !dialog.connecting
            onClicked: dialog.submit()
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
        }
        Item { implicitWidth: 8 }
    }
}
