import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// The tasks section: heading and count, sync line, add buttons, search,
// filters, the conflict notice and the visible tasks. The whole section
// scrolls as one; rows are created only as they come into view.
ListView {
    id: list
    objectName: "taskList"
    required property HomeController controller
    required property var screen
    readonly property real side: 20

    clip: true
    spacing: 10
    // No current item: it would take the keyboard focus from the search field.
    currentIndex: -1
    boundsBehavior: Flickable.StopAtBounds
    model: controller.tasks
    ScrollBar.vertical: ScrollBar {}

    readonly property var filters: [
        { key: "all", label: "الكل" },
        { key: "today", label: "اليوم" },
        { key: "upcoming", label: "القادم" },
        { key: "done", label: "المكتمل" }
    ]

    header: Column {
        width: list.width
        spacing: 14
        bottomPadding: 10
        leftPadding: list.side
        rightPadding: list.side
        readonly property real inner: width - 2 * list.side

        RowLayout {
            width: parent.inner
            Label {
                Layout.fillWidth: true
                text: "مهامك"
                font.pixelSize: 30
                font.weight: Font.ExtraBold
            }
            Rectangle {
                objectName: "openCountPill"
                radius: 14
                color: "#D5F2EB"
                implicitWidth: pillText.implicitWidth + 24
                implicitHeight: 28
                Label {
                    id: pillText
                    objectName: "openCountText"
                    anchors.centerIn: parent
                    text: list.controller.openCountText
                    color: "#0B4F47"
                    font.pixelSize: 13
                    font.weight: Font.Bold
                }
            }
        }
        Label {
            objectName: "syncLine"
            width: parent.inner
            text: list.controller.syncLabel
            color: "#607D8B"
            font.pixelSize: 12
        }
        GridLayout {
            id: buttons
            width: parent.inner
            columns: parent.inner >= 310 ? 2 : 1
            columnSpacing: 10
            rowSpacing: 10
            KButton {
                objectName: "add-task"
                Layout.fillWidth: true
                text: "أضف مهمة"
                iconName: "add"
                onClicked: list.screen.showTaskComposer()
            }
            KButton {
                objectName: "add-voice"
                Layout.fillWidth: true
                kind: "outlined"
                text: "بصوتك"
                iconName: "mic"
                onClicked: list.screen.showVoiceDialog()
            }
        }
        KTextField {
            id: search
            objectName: "search"
            width: parent.inner
            hint: "ابحث في مهامك"
            iconName: "search"
            onTextChanged: list.controller.query = text
        }
        Flickable {
            id: chipsFlick
            width: parent.inner
            height: 36
            contentWidth: chips.width
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            Row {
                id: chips
                // At least as wide as the view, so that the chips start at the right.
                width: Math.max(implicitWidth, chipsFlick.width)
                spacing: 8
                Repeater {
                    model: list.filters
                    delegate: Pressable {
                        id: chip
                        required property var modelData
                        objectName: "filter-" + modelData.key
                        readonly property bool selected: list.controller.filter === modelData.key
                        checkable: true
                        checked: selected
                        height: 34
                        width: chipRow.implicitWidth + 28
                        Accessible.name: modelData.label
                        Accessible.role: Accessible.CheckBox
                        onClicked: list.controller.filter = modelData.key
                        background: Rectangle {
                            radius: 10
                            color: chip.selected ? "#B9EFE3" : "white"
                            border.width: chip.selected ? 0 : 1
                            border.color: "#C3CFCB"
                        }
                        contentItem: Item {
                            Row {
                                id: chipRow
                                anchors.centerIn: parent
                                spacing: 4
                                Icon {
                                    visible: chip.selected
                                    name: "check"
                                    size: 16
                                    color: "#0B4F47"
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    text: chip.modelData.label
                                    font.pixelSize: 13
                                    color: chip.selected ? "#0B4F47" : "#3F4946"
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                    }
                }
            }
        }
        Pressable {
            objectName: "conflictNotice"
            visible: list.controller.hasConflicts
            width: parent.inner
            height: visible ? 52 : 0
            Accessible.name: "توجد تغييرات تحتاج مراجعتك في الإعدادات."
            onClicked: list.controller.section = 3
            background: Rectangle { radius: 16; color: "#FFF3E0" }
            contentItem: RowLayout {
                spacing: 10
                Icon { Layout.leftMargin: 14; name: "info"; color: "#EF6C00" }
                Label {
                    objectName: "conflictNoticeText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    text: "توجد تغييرات تحتاج مراجعتك في الإعدادات."
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    footer: Item {
        width: list.width
        height: list.controller.tasks.count === 0 ? Math.max(empty.implicitHeight + 48, list.height - (list.headerItem ? list.headerItem.height : 0)) : 24
        EmptyState {
            id: empty
            objectName: "tasksEmpty"
            visible: list.controller.tasks.count === 0
            width: Math.min(parent.width - 40, 420)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            icon: list.controller.filter === "done" ? "done-all" : "task"
            title: list.controller.hasAnyTask ? "لا توجد مهام في هذا العرض" : "أضف أول مهمة"
            message: list.controller.hasAnyTask ? "جرّب عرض الكل أو غيّر كلمات البحث." : "اسم ووقت، والباقي تضيفه عندما تحتاجه."
        }
    }

    delegate: Item {
        id: row
        required property int index
        required property string taskId
        required property string title
        required property bool completed
        required property string dateText
        required property bool overdue
        required property string stepsText
        required property bool hasAlarm
        objectName: "task-" + index
        width: list.width
        height: card.height

        SurfaceCard {
            id: card
            x: list.side
            width: parent.width - 2 * list.side
            spacing: 0
            implicitHeight: content.implicitHeight + 24

            Pressable {
                objectName: "taskOpen-" + row.index
                anchors.fill: parent
                Accessible.name: row.title
                onClicked: list.screen.showTaskDetails(row.taskId)
            }
            RowLayout {
                id: content
                x: 8
                y: 12
                width: card.width - 24
                spacing: 8
                KCheckBox {
                    objectName: "taskCheck-" + row.index
                    checked: row.completed
                    Accessible.name: row.title
                    indicator: Rectangle {
                        implicitWidth: 24
                        implicitHeight: 24
                        x: (parent.width - width) / 2
                        y: (parent.height - height) / 2
                        radius: 12
                        color: parent.checked ? "#147D72" : "transparent"
                        border.width: parent.checked ? 0 : 2
                        border.color: "#607D8B"
                        Icon { anchors.centerIn: parent; visible: parent.parent.checked; name: "check"; size: 16; color: "white" }
                    }
                    onToggled: {
                        const value = checked
                        checked = Qt.binding(() => row.completed)
                        list.screen.toggleTask(row.taskId, value)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "taskTitle-" + row.index
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: row.title
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.Wrap
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        font.strikeout: row.completed
                        color: row.completed ? "#607D8B" : "#1B1F1E"
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 12
                        Label {
                            objectName: "taskDate-" + row.index
                            text: row.dateText
                            color: row.overdue ? "#B44D34" : "#607D8B"
                            font.pixelSize: 13
                        }
                        Label {
                            visible: row.stepsText !== ""
                            text: row.stepsText
                            color: "#607D8B"
                            font.pixelSize: 13
                        }
                        Icon {
                            visible: row.hasAlarm
                            name: "alarm"
                            size: 16
                        }
                    }
                }
                Icon { name: "chevron"; size: 22 }
            }
        }
    }
}
