import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "Icons.js" as Icons

// Asks for a day and then a time: a month calendar ("اختر اليوم", "التالي")
// followed by a clock dial ("اختر الوقت", "اختيار"). Tapping outside either
// closes it without a choice. `pick` reports a local date-time or null.
// With Hijri dates shown, the calendar switches between Gregorian and Hijri
// months; with a place for prayer times, the dial offers the chosen day's.
Item {
    id: picker
    property var controller
    property var callback: null
    property var setup: ({})
    property date chosenDay
    property int hour: 0
    property int minute: 0
    property bool choosingMinutes: false
    readonly property var face: clock(hour, minute)
    // The texts the controller writes follow its display style (digits,
    // Hijri dates): reading `revision` first makes every binding that calls
    // these depend on a change of it.
    readonly property int styleRevision: controller ? controller.revision : 0
    function clock(h, m) { return styleRevision >= 0 && controller ? controller.clockFace(h, m) : ({}) }
    function number(n) { return styleRevision >= 0 ? controller.number(n) : "" }
    function dayTitle(d) { return styleRevision >= 0 ? controller.dayTitle(d) : "" }
    function hijriDayNumber(d) { return styleRevision >= 0 ? controller.hijriDayNumber(d) : "" }
    function monthTitle(y, m) { return styleRevision >= 0 ? controller.monthTitle(y, m) : "" }
    property bool finished: true
    // The Hijri month on show: `hijri` is the month as the controller laid it
    // out (see HomeController.hijriMonthView).
    property bool hijriMonths: false
    property var hijri: ({ valid: false })
    function showHijriMonths(on) {
        if (on) {
            const month = controller.hijriMonthOf(chosenDay)
            hijri = month.valid ? controller.hijriMonthView(month.year, month.month, 0) : { valid: false }
        }
        // A day outside the Hijri calendar's years keeps the Gregorian grid.
        hijriMonths = on && hijri.valid
    }
    function moveHijri(by) {
        const next = controller.hijriMonthView(hijri.year, hijri.month, by)
        if (next.valid) hijri = next
    }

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
        hijriMonths = false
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
                objectName: "chosenDayTitle"
                Layout.fillWidth: true
                text: picker.dayTitle(picker.chosenDay)
                font.pixelSize: picker.controller.hijriShown ? 19 : 24
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            // Which calendar the grid pages through.
            Row {
                objectName: "calendarSwitch"
                visible: picker.controller.hijriShown
                spacing: 6
                Repeater {
                    model: [{ hijri: false, text: "ميلادي" }, { hijri: true, text: "هجري" }]
                    delegate: Rectangle {
                        required property var modelData
                        readonly property bool current: picker.hijriMonths === modelData.hijri
                        objectName: modelData.hijri ? "calendarHijri" : "calendarGregorian"
                        width: 72; height: 30; radius: 15
                        color: current ? "#A8F0E1" : "#DCE5E2"
                        Label {
                            anchors.centerIn: parent
                            text: modelData.text
                            font.weight: parent.current ? Font.Bold : Font.Normal
                        }
                        TapHandler { onTapped: picker.showHijriMonths(modelData.hijri) }
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.text
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                IconButton {
                    objectName: "previousMonth"
                    Accessible.name: "الشهر السابق"
                    icon.source: Icons.source("chevron")
                    rotation: 180
                    onClicked: {
                        if (picker.hijriMonths) picker.moveHijri(-1)
                        else if (grid.month === 0) { grid.month = 11; grid.year-- } else grid.month--
                    }
                }
                Label {
                    objectName: "monthTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: picker.hijriMonths ? picker.hijri.title : picker.monthTitle(grid.year, grid.month)
                    font.weight: Font.Bold
                }
                IconButton {
                    objectName: "nextMonth"
                    Accessible.name: "الشهر التالي"
                    icon.source: Icons.source("chevron")
                    onClicked: {
                        if (picker.hijriMonths) picker.moveHijri(1)
                        else if (grid.month === 11) { grid.month = 0; grid.year++ } else grid.month++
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
                visible: !picker.hijriMonths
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
                        anchors.verticalCenterOffset: hijriNumber.visible ? -5 : 0
                        text: picker.number(cell.model.day)
                        color: cell.chosen ? "white" : (cell.allowed ? "#1B1F1E" : "#B9C4C1")
                    }
                    // The Hijri day, small, under the Gregorian one.
                    Label {
                        id: hijriNumber
                        visible: picker.controller.hijriShown && cell.inMonth
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 3
                        text: visible ? picker.hijriDayNumber(cell.model.date) : ""
                        font.pixelSize: 9
                        color: cell.chosen ? "white" : "#607D8B"
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: cell.model.date.toLocaleDateString(Qt.locale("ar"))
                }
                // The blank cells of the neighbouring months are not days to choose.
                onClicked: (date) => {
                    if (date.getMonth() === grid.month && picker.selectable(date)) picker.chosenDay = date
                }
            }
            // The Hijri month: blank cells up to its first weekday, then its
            // days with the Gregorian day small under each.
            Grid {
                id: hijriGrid
                objectName: "hijriGrid"
                visible: picker.hijriMonths
                Layout.fillWidth: true
                columns: 7
                Repeater {
                    model: picker.hijriMonths ? picker.hijri.blanks + picker.hijri.days.length : 0
                    delegate: Item {
                        id: hijriCell
                        required property int index
                        readonly property var day: index >= picker.hijri.blanks ? picker.hijri.days[index - picker.hijri.blanks] : null
                        readonly property bool allowed: day !== null && picker.selectable(day.date)
                        readonly property bool chosen: day !== null && picker.dayKey(day.date) === picker.dayKey(picker.chosenDay)
                        objectName: day !== null ? "hijriDay-" + (index - picker.hijri.blanks + 1) : ""
                        width: hijriGrid.width / 7
                        height: 40
                        Rectangle {
                            visible: hijriCell.day !== null
                            anchors.centerIn: parent
                            width: 40; height: 40; radius: 20
                            color: hijriCell.chosen ? "#147D72" : "transparent"
                            Label {
                                anchors.centerIn: parent
                                anchors.verticalCenterOffset: -5
                                text: hijriCell.day ? hijriCell.day.number : ""
                                color: hijriCell.chosen ? "white" : (hijriCell.allowed ? "#1B1F1E" : "#B9C4C1")
                            }
                            Label {
                                anchors.horizontalCenter: parent.horizontalCenter
                                anchors.bottom: parent.bottom
                                anchors.bottomMargin: 3
                                text: hijriCell.day ? hijriCell.day.gregorian : ""
                                font.pixelSize: 9
                                color: hijriCell.chosen ? "white" : "#607D8B"
                            }
                        }
                        TapHandler {
                            onTapped: if (hijriCell.allowed) picker.chosenDay = hijriCell.day.date
                        }
                        Accessible.role: Accessible.Button
                        Accessible.name: hijriCell.day ? picker.dayTitle(hijriCell.day.date) : ""
                    }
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
                                text: picker.clock(modelData ? 12 : 0, 0).period
                                font.weight: parent.current ? Font.Bold : Font.Normal
                            }
                            TapHandler {
                                onTapped: if (!parent.current) picker.hour = (picker.hour + 12) % 24
                            }
                            Accessible.role: Accessible.Button
                            Accessible.name: picker.clock(modelData ? 12 : 0, 0).period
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
            // The chosen day's prayer times at the user's place, as choices.
            Flow {
                objectName: "prayerTimes"
                visible: picker.controller.prayerShown && prayerRepeater.count > 0
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    id: prayerRepeater
                    model: picker.styleRevision >= 0 && picker.controller.prayerShown && picker.stage === "time"
                           ? picker.controller.prayerTimes(picker.chosenDay) : []
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        readonly property bool current: picker.hour === modelData.hour && picker.minute === modelData.minute
                        objectName: "prayer-" + index
                        width: prayerLabel.implicitWidth + 20
                        height: 30
                        radius: 15
                        color: current ? "#A8F0E1" : "#DCE5E2"
                        Label {
                            id: prayerLabel
                            anchors.centerIn: parent
                            text: modelData.name + " " + modelData.text
                            font.pixelSize: 13
                            font.weight: parent.current ? Font.Bold : Font.Normal
                        }
                        TapHandler {
                            onTapped: {
                                picker.hour = modelData.hour
                                picker.minute = modelData.minute
                            }
                        }
                        Accessible.role: Accessible.Button
                        Accessible.name: prayerLabel.text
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
                        text: picker.choosingMinutes ? picker.clock(0, value).minute
                                                     : picker.clock(value, 0).hour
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
