import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App
import "Icons.js" as Icons

// The third destination: task suggestions made from other apps'
// notifications, each reviewed into a task through the task composer or
// removed, and the choice of the apps they come from.
Item {
    id: inbox
    objectName: "inboxSection"
    required property AppStore store
    required property var messenger
    required property HomeController controller
    // The home screen: its composers, dialogs and message bar.
    required property var screen
    readonly property alias inboxController: inboxController
    readonly property real side: 24

    InboxController {
        id: inboxController
        objectName: "inboxController"
        store: inbox.store
    }

    function report(ok, message) { if (!ok && inbox.visible) inbox.screen.showError(message) }

    // Review and add: the composer starts from the candidate's text; a
    // saved task takes the candidate out of the inbox.
    function review(candidate) {
        inbox.screen.showTaskComposer(candidate.reviewTitle, undefined, function (task) {
            if (task === null) return
            inboxController.remove(candidate.id, function (ok, message) {
                if (!ok) inbox.screen.showError(message)
            })
        })
    }
    function showSources() {
        return inbox.screen.openDialog(sourcesDialog, {})
    }

    Component {
        id: sourcesDialog
        NotificationSourcesDialog { store: inbox.store; messenger: inbox.messenger }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: inbox.side
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "inboxTitle"
                Layout.fillWidth: true
                text: "الوارد من التطبيقات"
                font.pixelSize: 30
                font.weight: Font.ExtraBold
                wrapMode: Text.Wrap
            }
            IconButton {
                objectName: "inboxRefresh"
                icon.source: Icons.source("sync")
                icon.color: "#147D72"
                Accessible.name: "تحديث"
                ToolTip.visible: hovered
                ToolTip.text: "تحديث"
                onClicked: inboxController.refresh()
            }
        }
        Label {
            Layout.fillWidth: true
            text: "إشعارات تختارها، تتحول إلى مهام بعد مراجعتك."
            color: "#607D8B"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        KButton {
            objectName: "inboxSources"
            kind: "outlined"
            iconName: "tune"
            text: "اختر التطبيقات وصلاحية القراءة"
            onClicked: inbox.showSources()
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            EmptyState {
                objectName: "inboxEmpty"
                visible: inboxController.candidates.length === 0
                anchors.centerIn: parent
                width: Math.min(parent.width, 420)
                icon: "inbox"
                title: "الوارد هادئ"
                message: "فعّل قراءة الإشعارات واختر التطبيقات. ستظهر الإشعارات المتاحة هنا دون قراءة سجل المحادثات."
            }

            ListView {
                objectName: "inboxList"
                visible: inboxController.candidates.length > 0
                anchors.fill: parent
                clip: true
                spacing: 12
                boundsBehavior: Flickable.StopAtBounds
                model: inboxController.candidates
                ScrollBar.vertical: ScrollBar {}
                delegate: SurfaceCard {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "candidate-" + index
                    width: ListView.view.width
                    Column {
                        width: parent.width
                        spacing: 8
                        RowLayout {
                            width: parent.width
                            spacing: 8
                            Icon { name: "notifications"; size: 20; color: "#147D72" }
                            Label {
                                objectName: "candidateApp"
                                Layout.fillWidth: true
                                // At the start of the line also for a package name.
                                horizontalAlignment: Text.AlignLeft
                                text: card.modelData.app
                                color: "#607D8B"
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }
                            IconButton {
                                objectName: "candidateRemove"
                                icon.source: Icons.source("close")
                                icon.color: "#52605C"
                                Accessible.name: "حذف الاقتراح"
                                ToolTip.visible: hovered
                                ToolTip.text: "حذف الاقتراح"
                                onClicked: inboxController.remove(card.modelData.id, inbox.report)
                            }
                        }
                        Label {
                            objectName: "candidateTitle"
                            visible: text !== ""
                            width: parent.width
                            horizontalAlignment: Text.AlignLeft
                            text: card.modelData.title
                            font.pixelSize: 17
                            font.weight: Font.Bold
                            wrapMode: Text.Wrap
                        }
                        Label {
                            objectName: "candidateBody"
                            visible: text !== ""
                            width: parent.width
                            horizontalAlignment: Text.AlignLeft
                            text: card.modelData.body
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                            maximumLineCount: 6
                            elide: Text.ElideRight
                        }
                        KButton {
                            objectName: "candidateReview"
                            fill: "#CDEDE6"
                            tint: "#0B4F47"
                            iconName: "add-task"
                            text: "راجع وأضف مهمة"
                            enabled: card.modelData.reviewable
                            onClicked: inbox.review(card.modelData)
                        }
                    }
                }
            }
        }
    }
}
