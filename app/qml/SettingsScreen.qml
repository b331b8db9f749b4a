import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App
import "Icons.js" as Icons

// The fourth destination: account and sync, the computer's start-on-login
// switch, time and date (digits, Hijri dates, prayer times), outside-assistant
// connections, cloud voice, alarm permissions, the
// conflicts to review and the version. Everything shown comes from the
// store through the controller; every action reports failures on the
// screen's message bar.
Flickable {
    id: settings
    objectName: "settingsSection"
    required property AppStore store
    required property var messenger
    required property var screen
    readonly property alias controller: settingsController
    readonly property real side: 24
    readonly property real cardWidth: width - 2 * side

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 2 * side
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    SettingsController {
        id: settingsController
        objectName: "settingsController"
        store: settings.store
        messenger: settings.messenger
    }

    function showError(message) { settings.screen.showError(message) }
    // Reports a failure of an action while the screen is still shown.
    function report(ok, message) { if (!ok && settings.visible) settings.showError(message) }

    function showAccountDialog() {
        return settings.screen.openDialog(accountDialog, {})
    }
    function showPasswordDialog() {
        return settings.screen.openDialog(passwordDialog, {})
    }
    function confirmSignOut() {
        const dialog = signOutConfirm.createObject(Overlay.overlay)
        dialog.answered.connect(function (yes) {
            dialog.destroy()
            if (yes) settingsController.signOut(settings.report)
        })
        dialog.open()
        return dialog
    }

    Component {
        id: accountDialog
        AccountDialog { controller: settingsController }
    }
    Component {
        id: passwordDialog
        PasswordDialog { controller: settingsController; messageBar: settings.screen }
    }
    Component {
        id: signOutConfirm
        ConfirmDialog {
            objectName: "signOutConfirm"
            title: "الخروج من هذا الجهاز؟"
            text: "تبقى نسخة الحساب محفوظة لإعادة الدخول. لن تظهر بياناته أو منبّهاته في وضع الضيف. اتصال ChatGPT له إعداد سحب مستقل أدناه."
            confirmText: "خروج"
        }
    }

    component Heading: Label {
        font.pixelSize: 18
        font.weight: Font.Bold
        wrapMode: Text.Wrap
    }
    component Grey: Label {
        color: "#607D8B"
        font.pixelSize: 13
        wrapMode: Text.Wrap
        lineHeight: 1.3
    }
    // One of a few choices of a setting, filled when it is the current one.
    component Choice: Rectangle {
        id: choice
        property string text
        property bool current: false
        signal chosen()
        width: choiceLabel.implicitWidth + 28
        height: 36
        radius: 18
        color: current ? "#A8F0E1" : "white"
        border.width: 1
        border.color: current ? "#147D72" : "#C9D4D0"
        Label {
            id: choiceLabel
            anchors.centerIn: parent
            text: choice.text
            font.weight: choice.current ? Font.Bold : Font.Normal
        }
        TapHandler { onTapped: if (!choice.current) choice.chosen() }
        Accessible.role: Accessible.RadioButton
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: current
        // A screen reader chooses it as a tap does.
        Accessible.onPressAction: if (!choice.current) choice.chosen()
        Accessible.onToggleAction: if (!choice.current) choice.chosen()
    }
    component CoordinateField: KLineField {
        width: 140
        leftToRight: true
        maximumLength: 16
    }
    // The place is being chosen by hand: the switch turned on where the
    // time zone's city is not known, or the user asked for coordinates.
    property bool choosingPlace: false
    property string placeRefusal: ""

    Column {
        id: column
        x: settings.side
        y: settings.side
        width: settings.cardWidth
        spacing: 16

        Label {
            text: "الإعدادات"
            font.pixelSize: 30
            font.weight: Font.ExtraBold
        }

        // ---- Account ----
        SurfaceCard {
            objectName: "accountCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: 12
                Row {
                    spacing: 12
                    width: parent.width
                    Rectangle {
                        width: 48; height: 48; radius: 24
                        color: "#DDEFEA"
                        Icon { anchors.centerIn: parent; name: "person"; color: "#147D72" }
                    }
                    Column {
                        width: parent.width - 60
                        anchors.verticalCenter: parent.verticalCenter
                        Label {
                            objectName: "accountName"
                            width: parent.width
                            text: settingsController.accountName
                            font.pixelSize: 17
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "accountSyncLine"
                            width: parent.width
                            text: settingsController.syncLabel
                            color: "#607D8B"
                        }
                    }
                }
                KButton {
                    objectName: "connectAccount"
                    visible: !settingsController.signedIn || settingsController.needsSignIn
                    iconName: "sync"
                    text: settingsController.needsSignIn ? "أعد تسجيل الدخول" : "اربط حسابك للمزامنة"
                    onClicked: settings.showAccountDialog()
                }
                Grey {
                    objectName: "guestLine"
                    visible: !settingsController.signedIn
                    width: parent.width
                    text: "استخدم التطبيق دون إنترنت. ربط الحساب يتيح المزامنة التلقائية مع الكمبيوتر وChatGPT."
                }
                RowLayout {
                    objectName: "emailRow"
                    visible: settingsController.signedIn
                    width: parent.width
                    Column {
                        Layout.fillWidth: true
                        Label {
                            objectName: "emailLine"
                            width: parent.width
                            // Mirrored to the start of the line like the Arabic texts.
                            horizontalAlignment: Text.AlignLeft
                            // Isolated, so that the address reads left to right.
                            text: String.fromCharCode(0x2068) + settingsController.email + String.fromCharCode(0x2069)
                            elide: Text.ElideRight
                        }
                        Grey {
                            objectName: "pendingLine"
                            width: parent.width
                            text: settingsController.pendingText
                        }
                    }
                    IconButton {
                        objectName: "syncNow"
                        icon.source: Icons.source("sync")
                        icon.color: "#147D72"
                        enabled: !settingsController.syncing
                        Accessible.name: "محاولة المزامنة الآن"
                        ToolTip.visible: hovered
                        ToolTip.text: "محاولة المزامنة الآن"
                        onClicked: settingsController.syncNow()
                    }
                }
                Label {
                    objectName: "accountError"
                    visible: settingsController.signedIn && settingsController.lastError !== ""
                    width: parent.width
                    text: settingsController.lastError
                    color: "#B3261E"
                    wrapMode: Text.Wrap
                }
                Flow {
                    width: parent.width
                    spacing: 8
                    visible: settingsController.signedIn
                    KButton {
                        objectName: "changePassword"
                        visible: !settingsController.needsSignIn
                        kind: "text"
                        iconName: "password"
                        text: "تغيير كلمة المرور"
                        onClicked: settings.showPasswordDialog()
                    }
                    KButton {
                        objectName: "signOut"
                        kind: "text"
                        iconName: "logout"
                        text: "الخروج من الجهاز"
                        onClicked: settings.confirmSignOut()
                    }
                }
            }
        }

        // ---- Computer ----
        SurfaceCard {
            objectName: "computerCard"
            visible: settingsController.showsComputer
            width: parent.width
            Column {
                width: parent.width
                spacing: 8
                Heading { width: parent.width; text: "التشغيل على الكمبيوتر" }
                RowLayout {
                    width: parent.width
                    Label {
                        objectName: "startOnLoginLabel"
                        Layout.fillWidth: true
                        text: settingsController.startOnLoginText
                        wrapMode: Text.Wrap
                    }
                    KSwitch {
                        objectName: "startOnLogin"
                        Accessible.name: settingsController.startOnLoginText
                        checked: settingsController.startOnLogin
                        onToggled: {
                            const wanted = checked
                            // The host's answer decides what the switch shows.
                            checked = Qt.binding(() => settingsController.startOnLogin)
                            settingsController.setStartOnLogin(wanted, settings.report)
                        }
                    }
                }
                Grey {
                    width: parent.width
                    text: "إغلاق النافذة يبقي Korvel في شريط النظام للمزامنة. اختيار «خروج» من أيقونته يوقف المزامنة حتى فتحه من جديد."
                }
            }
        }

        // ---- Time and date ----
        SurfaceCard {
            objectName: "timeCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: 10
                Heading { width: parent.width; text: "الوقت والتاريخ" }
                Grey {
                    objectName: "datePreview"
                    width: parent.width
                    text: "تظهر التواريخ هكذا: " + settingsController.datePreview
                }
                Label { width: parent.width; text: "الأرقام"; font.weight: Font.Bold }
                Flow {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: [{ key: "arab", text: "عربية ١٢٣" }, { key: "latn", text: "غربية 123" }]
                        delegate: Choice {
                            required property var modelData
                            objectName: "digits-" + modelData.key
                            text: modelData.text
                            current: settingsController.digits === modelData.key
                            onChosen: settingsController.setDigits(modelData.key, settings.report)
                        }
                    }
                }
                Label { width: parent.width; text: "التاريخ الهجري"; font.weight: Font.Bold }
                Flow {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: [{ key: "off", text: "لا يظهر" }, { key: "beside", text: "بجانب الميلادي" },
                                { key: "first", text: "الهجري أولًا" }]
                        delegate: Choice {
                            required property var modelData
                            objectName: "hijri-" + modelData.key
                            text: modelData.text
                            current: settingsController.hijriMode === modelData.key
                            onChosen: settingsController.setHijriMode(modelData.key, settings.report)
                        }
                    }
                }
                RowLayout {
                    width: parent.width
                    Column {
                        Layout.fillWidth: true
                        Label { width: parent.width; text: "مواقيت الصلاة"; font.weight: Font.Bold }
                        Grey {
                            objectName: "placeLine"
                            width: parent.width
                            text: settingsController.prayerOn
                                  ? "المكان: " + settingsController.placeText
                                  : "تظهر في اختيار الوقت وتُفهم في العبارات مثل «بعد العصر»."
                        }
                    }
                    KSwitch {
                        objectName: "prayerSwitch"
                        Accessible.name: "مواقيت الصلاة"
                        checked: settingsController.prayerOn || settings.choosingPlace
                        onToggled: {
                            const wanted = checked
                            checked = Qt.binding(() => settingsController.prayerOn || settings.choosingPlace)
                            settings.placeRefusal = ""
                            settings.choosingPlace = false
                            settingsController.setPrayerOn(wanted, function (ok, message) {
                                // No city for the time zone: the place is asked for.
                                if (!ok && wanted) settings.choosingPlace = true
                                settings.placeRefusal = ok ? "" : message
                            })
                        }
                    }
                }
                Column {
                    objectName: "prayerPlace"
                    visible: settingsController.prayerOn || settings.choosingPlace
                    width: parent.width
                    spacing: 10
                    Label { width: parent.width; text: "المدينة"; color: "#607D8B" }
                    ComboBox {
                        id: cityBox
                        objectName: "cityBox"
                        anchors.left: parent.left
                        width: Math.min(parent.width, 360)
                        model: settingsController.cities
                        textRole: "name"
                        valueRole: "zone"
                        displayText: currentIndex < 0 ? "إحداثيات مكتوبة" : currentText
                        currentIndex: indexOfValue(settingsController.prayerCity)
                        onActivated: {
                            settings.placeRefusal = ""
                            settingsController.chooseCity(currentValue, function (ok, message) {
                                if (ok) settings.choosingPlace = false
                                settings.placeRefusal = ok ? "" : message
                            })
                        }
                    }
                    Grey {
                        objectName: "citiesProblem"
                        visible: text !== ""
                        width: parent.width
                        text: settingsController.citiesProblem
                    }
                    Label { text: "أو اكتب الإحداثيات (بالدرجات، والارتفاع بالأمتار إن عرفته)"; color: "#607D8B"; width: parent.width; wrapMode: Text.Wrap }
                    Flow {
                        width: parent.width
                        spacing: 8
                        CoordinateField {
                            id: latitudeField
                            objectName: "latitudeField"
                            label: "خط العرض"
                            text: settingsController.typedPlace.latitude || ""
                        }
                        CoordinateField {
                            id: longitudeField
                            objectName: "longitudeField"
                            label: "خط الطول"
                            text: settingsController.typedPlace.longitude || ""
                        }
                        CoordinateField {
                            id: elevationField
                            objectName: "elevationField"
                            label: "الارتفاع"
                            text: settingsController.typedPlace.elevation || ""
                        }
                    }
                    KButton {
                        objectName: "useCoordinates"
                        anchors.left: parent.left
                        kind: "outlined"
                        text: "استخدم هذه الإحداثيات"
                        onClicked: {
                            settingsController.setTypedPlace(latitudeField.text, longitudeField.text,
                                                             elevationField.text, function (ok, message) {
                                if (ok) settings.choosingPlace = false
                                settings.placeRefusal = ok ? "" : message
                            })
                        }
                    }
                    Label {
                        objectName: "placeRefusal"
                        visible: settings.placeRefusal !== ""
                        width: parent.width
                        text: settings.placeRefusal
                        color: "#B3261E"
                        wrapMode: Text.Wrap
                    }
                    Column {
                        visible: settingsController.prayerOn
                        width: parent.width
                        spacing: 10
                        Label { width: parent.width; text: "طريقة الحساب"; color: "#607D8B" }
                        ComboBox {
                            objectName: "methodBox"
                            anchors.left: parent.left
                            width: Math.min(parent.width, 360)
                            model: settingsController.prayerMethods
                            textRole: "name"
                            valueRole: "key"
                            currentIndex: indexOfValue(settingsController.prayerMethod)
                            onActivated: settingsController.setPrayerMethod(currentValue, settings.report)
                        }
                        RowLayout {
                            width: parent.width
                            Label {
                                Layout.fillWidth: true
                                text: "العصر على المذهب الحنفي (ظل المثلين)"
                                wrapMode: Text.Wrap
                            }
                            KSwitch {
                                objectName: "asrHanafi"
                                Accessible.name: "العصر على المذهب الحنفي"
                                checked: settingsController.asrHanafi
                                onToggled: {
                                    const wanted = checked
                                    checked = Qt.binding(() => settingsController.asrHanafi)
                                    settingsController.setAsrHanafi(wanted, settings.report)
                                }
                            }
                        }
                    }
                }
            }
        }

        // ---- Assistant ----
        SurfaceCard {
            objectName: "assistantCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: 8
                Row {
                    spacing: 8
                    Icon { name: "hub"; color: "#147D72"; anchors.verticalCenter: parent.verticalCenter }
                    Heading { text: "ChatGPT والسكرتيرة Zel" }
                }
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "اربط إضافة Korvel بحسابك، ثم اطلب عرض المهام أو إضافتها وتعديلها وإكمالها. تستخدم Zel اتصالك المسموح عند إتاحتها لحسابك."
                }
                Grey {
                    objectName: "assistantGuestLine"
                    visible: !settingsController.signedIn
                    width: parent.width
                    text: "ابدأ بربط حساب Korvel أعلاه."
                }
                Grey {
                    objectName: "noConnections"
                    visible: settingsController.signedIn && settingsController.connections.length === 0
                    width: parent.width
                    text: "لا يوجد اتصال مؤكد حتى الآن."
                }
                Repeater {
                    model: settingsController.signedIn ? settingsController.connections : []
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        objectName: "connection-" + index
                        width: parent.width
                        Icon { name: "link"; color: "#147D72" }
                        Column {
                            Layout.fillWidth: true
                            Label { objectName: "connectionTitle"; text: modelData.title; font.weight: Font.Bold }
                            Grey { objectName: "connectionSubtitle"; text: modelData.subtitle }
                        }
                        KButton {
                            objectName: "revoke-" + index
                            visible: modelData.revocable
                            kind: "text"
                            text: "فصل"
                            onClicked: settingsController.revoke(modelData.id, settings.report)
                        }
                    }
                }
                Flow {
                    visible: settingsController.signedIn
                    width: parent.width
                    spacing: 8
                    KButton {
                        objectName: "openConnectSteps"
                        kind: "outlined"
                        iconName: "open-in-new"
                        text: "فتح خطوات ربط الإضافة"
                        onClicked: settingsController.openConnectSteps(settings.report)
                    }
                    KButton {
                        objectName: "openPlugins"
                        kind: "text"
                        text: "فتح إضافات ChatGPT"
                        onClicked: settingsController.openChatGptPlugins(settings.report)
                    }
                }
                Grey {
                    width: parent.width
                    font.pixelSize: 12
                    text: "زر مساعد الهاتف والصوت داخل ChatGPT مساران يعتمدان على دعم جهازك والمضيف. وجود اتصال لا يؤكد جدولة منبّه على هاتف منفصل."
                }
            }
        }

        // ---- Voice ----
        SurfaceCard {
            objectName: "voiceCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: 8
                Heading { width: parent.width; text: "الصوت والفهم السحابي" }
                Label { objectName: "voiceState"; width: parent.width; wrapMode: Text.Wrap; text: settingsController.voiceText }
                Grey {
                    width: parent.width
                    text: "الصلاحية والرصيد يحددهما مسؤول الخدمة. نفاد الرصيد لا يؤثر على مهامك ومنبّهاتك المحفوظة."
                }
            }
        }

        // ---- Alarms ----
        SurfaceCard {
            objectName: "alarmCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: 8
                Heading { width: parent.width; text: "المنبّه والشاشة الرئيسية" }
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "أضف ويدجت Korvel من خيارات الشاشة الرئيسية في Android لعرض أسماء مهامك."
                }
                KButton {
                    objectName: "alarmPermissions"
                    kind: "text"
                    iconName: "notifications-active"
                    text: "مراجعة أذونات المنبّه"
                    onClicked: settingsController.reviewAlarmPermissions()
                }
                Grey {
                    width: parent.width
                    font.pixelSize: 12
                    text: "على الكمبيوتر، تظهر حالة الجدولة الحقيقية لكل منبّه. لا يُؤكد رنين الهاتف إلا بعد استلام إيصال منه."
                }
            }
        }

        // ---- Conflicts ----
        SurfaceCard {
            objectName: "conflictCard"
            visible: settingsController.conflicts.length > 0
            width: parent.width
            Column {
                width: parent.width
                spacing: 12
                Heading { width: parent.width; text: "تغييرات تحتاج مراجعة" }
                Repeater {
                    model: settingsController.conflicts
                    delegate: Column {
                        required property var modelData
                        required property int index
                        objectName: "conflict-" + index
                        width: parent.width
                        spacing: 6
                        Label {
                            objectName: "conflictMessage"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: modelData.message
                        }
                        Grey {
                            objectName: "conflictServerTitle"
                            visible: modelData.serverTitle !== ""
                            width: parent.width
                            text: modelData.serverTitle
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            KButton {
                                objectName: "useServer-" + index
                                visible: modelData.offersServerCopy
                                kind: "outlined"
                                text: "استخدم نسخة الخادم"
                                onClicked: settingsController.resolveConflict(index, true, settings.report)
                            }
                            KButton {
                                objectName: "retry-" + index
                                kind: "text"
                                text: modelData.retryText
                                onClicked: settingsController.resolveConflict(index, false, settings.report)
                            }
                        }
                    }
                }
            }
        }

        Column {
            width: parent.width
            topPadding: 8
            Label {
                objectName: "versionLine"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "\u2068Korvel • 0.1.0\u2069"
                color: "#607D8B"
                font.pixelSize: 12
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "الحفظ المحلي أولًا. كل إذن عند الحاجة."
                color: "#607D8B"
                font.pixelSize: 12
            }
        }
    }
}
