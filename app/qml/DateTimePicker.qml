import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "Icons.js" as Icons

// Asks for a day and then a time: a month calendar ("اختر اليوم", "التالي")
// followed by a clock dial ("اختر الوقت", "اختيار"). Tapping outside either
// closes it without a choice. `pick` reports a local date-time or null.
Item {
    id: picker
    property var controller
    property var callback: null
    property var setup: ({})
    property date chosenDay
    property int hour: 0
    property int minute: 0
    property bool choosingMinutes: false
    readonly property var face: controller ? controller.clockFace(hour, minute) : ({})
    property bool finished: true

    // `owner`, when given, is the asking dialog: once it has closed, the
    // choice is dropped and `done` gets null.
    property var owner: null
    function pick(initial, futureOnly, done, asker) {
        owner = asker === undefined ? null : asker
        setup = controller.pickerSetup(initial === undefined ? null : initial, futureOnly)
        callback = done
        finished = false
        chosenDay = setup.selectedDay
        grid.month = chosenDay.getMonth()
        grid.year = chosenDay.getFullYear()
        hour = setup.hour
        minute = setup.minute
        choosingMinutes = false
        stage = "date"
        datePopup.open()
    }
    function finish(value) {
        if (finished) return
        finished = true
        const done = callback
        const asker = owner
        callback = null
        owner = null
        if (asker !== null && asker.visible !== true) value = null
        if (done) done(value)
    }
    function dayKey(d) { return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate() }
    function selectable(d) {
        if (!setup.firstDay || !setup.lastDay) return false
        return dayKey(d) >= dayKey(setup.firstDay) && dayKey(d) <= dayKey(setup.lastDay)
    }

    Popup {
        id: datePopup
        objectName: "datePicker"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        padding: 20
        width: 360
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        onClosed: if (picker.stage === "date") picker.finish(null)
        background: Rectangle { radius: 28; color: "#EEF4F2" }

        ColumnLayout {
            anchors.fill: parent
            spacing: 10
            LayoutMirroring.enabled: true
            LayoutMirroring.childrenInherit: true
            Label { text: "اختر اليوم"; color: "#607D8B"; font.pixelSize: 14 }
            Label {
                text: picker.chosenDay.toLocaleDateString(Qt.locale("ar"), "dddd d MMMM")
                font.pixelSize: 24
                font.weight: Font.Bold
            }
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    objectName: "previousMonth"
                    Accessible.name: "الشهر السابق"
                    icon.source: Icons.source("chevron")
                    rotation: 180
                    onClicked: {
                        if (grid.month === 0) { grid.month = 11; grid.year-- } else grid.month--
                    }
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: new Date(grid.year, grid.month, 1).toLocaleDateString(Qt.locale("ar"), "MMMM yyyy")
                    font.weight: Font.Bold
                }
                ToolButton {
                    objectName: "nextMonth"
                    Accessible.name: "الشهر التالي"
                    icon.source: Icons.source("chevron")
                    onClicked: {
                        if (grid.month === 11) { grid.month = 0; grid.year++ } else grid.month++
                    }
                }
            }
            DayOfWeekRow {
                Layout.fillWidth: true
                locale: Qt.locale("ar")
                delegate: Label {
                    required property var model
                    text: Qt.locale("ar").dayName(model.day, Locale.NarrowFormat)
                    horizontalAlignment: Text.AlignHCenter
                    color: "#607D8B"
                    font.pixelSize: 12
                }
            }
            MonthGrid {
                id: grid
                objectName: "monthGrid"
                Layout.fillWidth: true
                locale: Qt.locale("ar")
                delegate: Rectangle {
                    id: cell
                    required property var model
                    readonly property bool inMonth: model.month === grid.month
                    readonly property bool allowed: picker.selectable(model.date)
                    readonly property bool chosen: picker.dayKey(model.date) === picker.dayKey(picker.chosenDay)
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: 20
                    color: chosen ? "#147D72" : "transparent"
                    border.width: model.today && !chosen ? 1 : 0
                    border.color: "#147D72"
                    opacity: inMonth ? 1 : 0
                    Label {
                        anchors.centerIn: parent
                        text: cell.model.day.toLocaleString(Qt.locale("ar"), "f", 0)
                        color: cell.chosen ? "white" : (cell.allowed ? "#1B1F1E" : "#B9C4C1")
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: cell.model.date.toLocaleDateString(Qt.locale("ar"))
                }
                // The blank cells of the neighbouring months are not days to choose.
                onClicked: (date) => {
                    if (date.getMonth() === grid.month && picker.selectable(date)) picker.chosenDay = date
                }
            }
            RowLayout {
                // The actions at the end of the line.
                Layout.alignment: Qt.AlignRight
                KButton {
                    kind: "text"
                    text: "إلغاء"
                    objectName: "dateCancel"
                    onClicked: datePopup.close()
                }
                KButton {
                    kind: "text"
                    text: "التالي"
                    objectName: "dateNext"
                    onClicked: {
                        picker.stage = "time"
                        datePopup.close()
                        timePopup.open()
                    }
                }
            }
        }
    }
    property string stage: "date"

    Popup {
        id: timePopup
        objectName: "timePicker"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        padding: 20
        width: 340
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        onClosed: picker.finish(null)
        background: Rectangle { radius: 28; color: "#EEF4F2" }

        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            LayoutMirroring.enabled: true
            LayoutMirroring.childrenInherit: true
            Label { text: "اختر الوقت"; color: "#607D8B"; font.pixelSize: 14 }
            // The time in the form of the label it will get (the locale's
            // clock and digits): hour, minute and, on a twelve-hour clock,
            // the period to switch.
            Row {
                objectName: "timeFace"
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                LayoutMirroring.enabled: false
                LayoutMirroring.childrenInherit: true
                // The period stands where the time label has it: after the
                // minutes in reading order, at the left.
                Column {
                    visible: picker.face.twelveHour
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Repeater {
                        model: [false, true]
                        delegate: Rectangle {
                            required property bool modelData
                            readonly property bool current: (picker.hour >= 12) === modelData
                            width: 44; height: 30; radius: 8
                            color: current ? "#A8F0E1" : "#DCE5E2"
                            Label {
                                objectName: modelData ? "timePm" : "timeAm"
                                anchors.centerIn: parent
                                text: picker.controller.clockFace(modelData ? 12 : 0, 0).period
                                font.weight: parent.current ? Font.Bold : Font.Normal
                            }
                            TapHandler {
                                onTapped: if (!parent.current) picker.hour = (picker.hour + 12) % 24
                            }
                            Accessible.role: Accessible.Button
                            Accessible.name: picker.controller.clockFace(modelData ? 12 : 0, 0).period
                        }
                    }
                }
                Repeater {
                    model: [
                        { minutes: false, text: picker.face.hour },
                        { minutes: true, text: picker.face.minute }
                    ]
                    delegate: Row {
                        spacing: 6
                        required property var modelData
                        required property int index
                        Label {
                            visible: index === 1
                            text: ":"
                            font.pixelSize: 40
                        }
                        Rectangle {
                            width: 84; height: 64; radius: 12
                            color: picker.choosingMinutes === modelData.minutes ? "#A8F0E1" : "#DCE5E2"
                            Label {
                                objectName: modelData.minutes ? "timeMinute" : "timeHour"
                                anchors.centerIn: parent
                                text: modelData.text
                                font.pixelSize: 40
                            }
                            TapHandler { onTapped: picker.choosingMinutes = modelData.minutes }
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.minutes ? "الدقائق" : "الساعات"
                        }
                    }
                }
            }
            Item {
                id: dial
                objectName: "timeDial"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 256
                implicitHeight: 256
                LayoutMirroring.enabled: false
                Rectangle { anchors.fill: parent; radius: width / 2; color: "#DCE5E2" }
                Rectangle {
                    // The hand from the centre to the current value.
                    readonly property real angle: picker.choosingMinutes ? picker.minute * 6 : (picker.hour % 12) * 30
                    readonly property real length: !picker.choosingMinutes && !picker.face.twelveHour && (picker.hour === 0 || picker.hour > 12) ? 70 : 104
                    x: dial.width / 2 - 1
                    y: dial.height / 2 - length
                    width: 2
                    height: length
                    color: "#147D72"
                    rotation: angle
                    transformOrigin: Item.Bottom
                }
                Repeater {
                    model: picker.choosingMinutes || picker.face.twelveHour ? 12 : 24
                    delegate: Label {
                        required property int index
                        readonly property bool inner: !picker.choosingMinutes && index >= 12
                        // On a twelve-hour clock the dial's hours stay in the chosen period.
                        readonly property int value: picker.choosingMinutes ? index * 5
                            : picker.face.twelveHour ? index + (picker.hour >= 12 ? 12 : 0)
                            : (index < 12 ? (index === 0 ? 12 : index) : (index === 12 ? 0 : index))
                        readonly property real radiusFromCentre: inner ? 70 : 104
                        readonly property real angle: (index % 12) * Math.PI / 6
                        x: dial.width / 2 + radiusFromCentre * Math.sin(angle) - width / 2
                        y: dial.height / 2 - radiusFromCentre * Math.cos(angle) - height / 2
                        text: picker.choosingMinutes ? picker.controller.clockFace(0, value).minute
                                                     : picker.controller.clockFace(value, 0).hour
                        font.pixelSize: inner ? 12 : 15
                        color: (picker.choosingMinutes ? picker.minute === value : picker.hour === value) ? "#147D72" : "#1B1F1E"
                        font.weight: (picker.choosingMinutes ? picker.minute === value : picker.hour === value) ? Font.Bold : Font.Normal
                    }
                }
                TapHandler {
                    onTapped: (point) => {
                        const dx = point.position.x - dial.width / 2
                        const dy = point.position.y - dial.height / 2
                        let angle = Math.atan2(dx, -dy)
                        if (angle < 0) angle += 2 * Math.PI
                        const step = Math.round(angle / (Math.PI / 6)) % 12
                        if (picker.choosingMinutes) {
                            picker.minute = Math.round(angle / (Math.PI / 30)) % 60
                        } else if (picker.face.twelveHour) {
                            picker.hour = step + (picker.hour >= 12 ? 12 : 0)
                            picker.choosingMinutes = true
                        } else {
                            const inner = Math.sqrt(dx * dx + dy * dy) < 87
                            picker.hour = inner ? (step === 0 ? 0 : step + 12) : (step === 0 ? 12 : step)
                            picker.choosingMinutes = true
                        }
                    }
                }
            }
            RowLayout {
                // The actions at the end of the line.
                Layout.alignment: Qt.AlignRight
                KButton {
                    kind: "text"
                    text: "إلغاء"
                    objectName: "timeCancel"
                    onClicked: timePopup.close()
                }
                KButton {
                    kind: "text"
                    text: "اختيار"
                    objectName: "timeConfirm"
                    onClicked: {
                        const d = picker.chosenDay
                        const value = new Date(d.getFullYear(), d.getMonth(), d.getDate(), picker.hour, picker.minute, 0, 0)
                        picker.finish(value)
                        timePopup.close()
                    }
                }
            }
        }
    }
}
