import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App
import "Icons.js" as Icons

// The reminders section: heading, note, the add button and every reminder
// with its device state.
ListView {
    id: list
    objectName: "reminderList"
    required property HomeController controller
    required property var screen
    readonly property real side: 20

    clip: true
    spacing: 10
    // No current item: it would take the keyboard focus from the search field.
    currentIndex: -1
    boundsBehavior: Flickable.StopAtBounds
    model: controller.reminders
    ScrollBar.vertical: ScrollBar {}

    header: Column {
        width: list.width
        spacing: 14
        bottomPadding: 10
        leftPadding: list.side
        rightPadding: list.side
        Label {
            width: parent.width - 2 * list.side
            text: "المنبّهات"
            font.pixelSize: 30
            font.weight: Font.ExtraBold
        }
        Label {
            width: parent.width - 2 * list.side
            text: "وقت التنبيه مستقل عن موعد المهمة."
            color: "#607D8B"
        }
        Item {
            width: parent.width - 2 * list.side
            height: addReminder.height
            KButton {
                id: addReminder
                objectName: "add-reminder"
                anchors.left: parent.left
                text: "أضف منبّهًا"
                iconName: "alarm-add"
                onClicked: list.screen.showReminderComposer()
            }
        }
    }

    footer: Item {
        width: list.width
        height: list.controller.reminders.count === 0 ? Math.max(empty.implicitHeight + 48, list.height - (list.headerItem ? list.headerItem.height : 0)) : 24
        EmptyState {
            id: empty
            objectName: "remindersEmpty"
            visible: list.controller.reminders.count === 0
            width: Math.min(parent.width - 40, 420)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            icon: "alarm"
            title: "كل موعد في وقته"
            message: "أضف منبّهًا مستقلًا أو اربطه بمهمة من تفاصيلها."
        }
    }

    delegate: Item {
        id: row
        required property int index
        required property string reminderId
        required property string title
        required property bool enabled
        required property string dateText
        required property string stateText
        objectName: "reminder-" + index
        width: list.width
        height: card.height

        SurfaceCard {
            id: card
            x: list.side
            width: parent.width - 2 * list.side
            spacing: 0
            implicitHeight: content.implicitHeight + 24
            Pressable {
                anchors.fill: parent
                Accessible.name: row.title
                onClicked: list.screen.showReminderComposer(undefined, undefined, row.reminderId, "")
            }
            RowLayout {
                id: content
                x: 16
                y: 12
                width: card.width - 32
                spacing: 12
                Icon { name: row.enabled ? "alarm" : "alarm-off"; color: "#147D72" }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { objectName: "reminderTitle-" + row.index; text: row.title; font.pixelSize: 15; font.weight: Font.DemiBold; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; elide: Text.ElideRight }
                    Label { text: row.dateText; color: "#607D8B"; font.pixelSize: 13; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                    Label { objectName: "reminderState-" + row.index; text: row.stateText; color: "#607D8B"; font.pixelSize: 13; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                }
                IconButton {
                    objectName: "reminderCancel-" + row.index
                    visible: row.enabled
                    icon.source: Icons.source("close")
                    Accessible.name: "إلغاء المنبّه"
                    ToolTip.visible: hovered
                    ToolTip.text: "إلغاء المنبّه"
                    onClicked: list.controller.cancelReminder(row.reminderId, function (ok, message) {
                        if (!ok) list.screen.showError(message)
                    })
                }
            }
        }
    }
}
