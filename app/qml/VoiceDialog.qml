import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Adds a task or a reminder from a spoken or typed sentence: typed text or
// the device's dictation goes straight to the task composer; with cloud
// voice, the text or a short recording is first interpreted and its
// proposal fills the task or reminder composer.
KDialog {
    id: dialog
    objectName: "voiceDialog"
    required property AppStore store
    required property var messenger
    required property HomeController controller
    // The home screen: its composers, dialogs and message bar.
    required property var screen
    readonly property alias voice: voice
    property bool alive: true
    signal finished()

    width: Math.min(parent ? parent.width - 40 : 470, 470)
    height: Math.min(implicitHeight, parent ? parent.height - 40 : implicitHeight)
    // Only the cancel button (or Escape when nothing runs) closes it.
    closePolicy: voice.busy ? Popup.NoAutoClose : Popup.CloseOnEscape

    header: Item {
        implicitHeight: heading.implicitHeight + 32
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true
        Row {
            id: heading
            anchors.left: parent.left
            anchors.leftMargin: 24
            anchors.top: parent.top
            anchors.topMargin: 24
            spacing: 10
            Icon { name: "mic"; color: "#147D72"; anchors.verticalCenter: parent.verticalCenter }
            Label {
                objectName: "voiceTitle"
                text: "أضف بصوتك"
                font.pixelSize: 20
                font.weight: Font.Bold
            }
        }
    }

    VoiceController {
        id: voice
        objectName: "voiceController"
        store: dialog.store
        messenger: dialog.messenger
        onChanged: if (speech.text !== voice.text) speech.text = voice.text
        onReviewRequested: (title, due, reminderAt) => dialog.review(title, due, reminderAt)
        onReminderRequested: (title, time) => dialog.screen.showReminderComposer(time, title, "", "", function () {
            if (dialog.alive) dialog.close()
        })
    }

    onClosed: {
        alive = false
        voice.close()
        finished()
    }

    // The task composer with the proposal; once a task is saved, the
    // proposed reminder is offered, then the dialog closes.
    function review(title, due, reminderAt) {
        dialog.screen.showTaskComposer(title, due === null ? undefined : due, function (task) {
            if (task === null || !dialog.alive || !voice.sameProfile()) return
            if (reminderAt === null || reminderAt === undefined) {
                dialog.close()
                return
            }
            const question = reminderQuestion.createObject(Overlay.overlay, {
                text: "حُفظت المهمة. أضف منبّهًا لها في " + dialog.controller.dateLabel(reminderAt) + "؟"
            })
            question.answered.connect(function (yes) {
                question.destroy()
                if (yes && voice.sameProfile()) {
                    dialog.controller.saveReminder("", task.id, task.title, reminderAt, function (ok, message) {
                        if (!ok) dialog.screen.showError(message)
                    })
                }
                if (dialog.alive) dialog.close()
            })
            question.open()
        })
    }

    Component {
        id: reminderQuestion
        ConfirmDialog {
            objectName: "voiceReminderQuestion"
            title: "المنبّه المطلوب"
            cancelText: "بدون منبّه"
            confirmText: "أضف المنبّه"
        }
    }

    component Grey: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: "#607D8B"
        font.pixelSize: 13
        lineHeight: 1.3
    }

    Flickable {
        id: scroller
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            LayoutMirroring.enabled: true
            LayoutMirroring.childrenInherit: true
            width: scroller.width
            spacing: 12

            Label {
                objectName: "voiceIntro"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "قل المهمة، ثم راجع الاسم والوقت قبل الحفظ."
                font.pixelSize: 14
            }
            KButton {
                objectName: "voiceDictate"
                visible: voice.dictation
                kind: "outlined"
                iconName: "speaking"
                text: "إملاء الجهاز"
                enabled: !voice.busy && !voice.recording
                onClicked: voice.dictate()
            }
            Grey {
                objectName: "voiceDictationHint"
                visible: !voice.dictation
                text: "يمكنك استخدام إملاء لوحة المفاتيح أو كتابة كلامك."
            }
            KTextField {
                id: speech
                objectName: "voiceText"
                Layout.fillWidth: true
                label: "الكلام أو نص المهمة"
                hint: "مثل: راجع الفاتورة غدًا الساعة الثالثة عصرًا"
                minLines: 3
                maxLines: 6
                submitOnEnter: false
                maximumLength: 10000
                enabled: !voice.busy && !voice.recording
                onTextChanged: if (text !== voice.text) voice.text = text
            }
            KButton {
                objectName: "voiceRecord"
                visible: voice.cloudVoice
                Layout.fillWidth: true
                kind: "outlined"
                iconName: voice.recording ? "stop" : "record"
                tint: voice.recording ? "#B3261E" : "#147D72"
                text: voice.recordLabel
                enabled: !voice.busy
                onClicked: voice.toggleRecording()
            }
            Grey {
                objectName: "voiceRecordingReady"
                visible: voice.cloudVoice && voice.hasRecording && !voice.recording
                text: "التسجيل جاهز. لن يُرسل حتى تختار الفهم السحابي."
            }
            RowLayout {
                objectName: "voiceConsentRow"
                visible: voice.cloudVoice
                Layout.fillWidth: true
                spacing: 4
                KCheckBox {
                    objectName: "voiceConsent"
                    Layout.alignment: Qt.AlignTop
                    enabled: !voice.busy && !voice.recording
                    checked: voice.consent
                    onToggled: voice.consent = checked
                    Accessible.name: "أوافق على إرسال النص أو التسجيل إلى خدمة الفهم السحابي"
                }
                Column {
                    Layout.fillWidth: true
                    topPadding: 12
                    spacing: 2
                    Label {
                        width: parent.width
                        text: "أوافق على إرسال النص أو التسجيل إلى خدمة الفهم السحابي"
                        wrapMode: Text.Wrap
                    }
                    Label {
                        width: parent.width
                        text: "ضمن حصة حسابك، مع حذف التسجيل المؤقت بعد المعالجة."
                        color: "#607D8B"
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }
            }
            KButton {
                objectName: "voiceInterpret"
                visible: voice.cloudVoice
                Layout.fillWidth: true
                fill: "#CDEDE6"
                tint: "#0B4F47"
                iconName: "sparkle"
                text: voice.interpretLabel
                enabled: voice.interpretEnabled
                onClicked: voice.interpret()
            }
            Grey {
                objectName: "voiceCloudHint"
                visible: !voice.cloudVoice
                text: "الفهم السحابي يحتاج حسابًا وتمكينًا من مسؤول الخدمة. الإملاء والكتابة متاحان دون ذلك."
            }
            Label {
                objectName: "voiceMessage"
                visible: voice.message !== ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: voice.message
                color: "#B3261E"
            }
        }
    }

    footer: DialogButtons {
        KButton {
            objectName: "voiceCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !voice.busy
            onClicked: dialog.close()
        }
        KButton {
            objectName: "voiceReview"
            text: "راجع واحفظ"
            enabled: voice.reviewEnabled
            onClicked: voice.review()
        }
    }
}
