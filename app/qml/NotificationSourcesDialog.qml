import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Chooses the apps whose notifications become inbox candidates. On a host
// that reads no notifications the list stays empty and a save shows the
// host's refusal in its place.
KDialog {
    id: dialog
    objectName: "notificationSources"
    required property AppStore store
    required property var messenger
    signal finished()

    title: "قراءة إشعارات التطبيقات"
    width: Math.min(parent ? parent.width - 40 : 508, 508)
    height: Math.min(implicitHeight, parent ? parent.height - 40 : implicitHeight)
    closePolicy: choice.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    NotificationSourcesState {
        id: choice
        objectName: "sourcesState"
        store: dialog.store
        messenger: dialog.messenger
        onSaved: dialog.close()
    }

    Component.onCompleted: choice.load()
    onClosed: {
        choice.close()
        finished()
    }

    ColumnLayout {
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true
        width: Math.min(460, dialog.availableWidth)
        // About 440 high where the window allows; the list gives way first.
        height: Math.min(implicitHeight, dialog.availableHeight)
        spacing: 12

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "تحتاج الميزة إلى إذن Android. اختر التطبيقات التي تسمح لـKorvel بمعالجة إشعاراتها؛ لا تُرفع النصوص الخام إلى الخادم."
            font.pixelSize: 14
        }
        KButton {
            objectName: "openNotificationAccess"
            kind: "outlined"
            iconName: "settings"
            text: "فتح إذن قراءة الإشعارات"
            onClicked: choice.openAccess()
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 210
            Layout.minimumHeight: 80
            BusyIndicator {
                objectName: "sourcesLoading"
                anchors.centerIn: parent
                visible: choice.sources === undefined || choice.sources === null
                running: visible
            }
            Label {
                objectName: "sourcesEmpty"
                anchors.centerIn: parent
                width: parent.width
                visible: choice.sources !== undefined && choice.sources !== null && choice.sources.length === 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: choice.emptyText
                color: "#607D8B"
            }
            ListView {
                objectName: "sourcesList"
                anchors.fill: parent
                visible: choice.sources !== undefined && choice.sources !== null && choice.sources.length > 0
                clip: true
                model: visible ? choice.sources : []
                delegate: CheckDelegate {
                    required property var modelData
                    required property int index
                    objectName: "source-" + index
                    width: ListView.view.width
                    text: modelData.label
                    checked: choice.selected.indexOf(modelData.package) >= 0
                    enabled: !choice.saving
                    onToggled: choice.choose(modelData.package, checked)
                }
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "إزالة تطبيق توقف التقاطه وتمحو مقتطفاته غير المعتمدة. المهام المحفوظة تبقى."
            color: "#607D8B"
            font.pixelSize: 12
        }
    }

    footer: DialogButtons {
        KButton {
            objectName: "sourcesCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !choice.saving
            onClicked: dialog.close()
        }
        KButton {
            objectName: "sourcesSave"
            text: choice.saving ? "جاري الحفظ…" : "حفظ الاختيار"
            enabled: !choice.saving && choice.sources !== undefined && choice.sources !== null
            onClicked: choice.save()
        }
    }
}
