import QtQuick
import QtQuick.Layouts

// The actions row at the foot of a dialog: its children at the end of the
// line (the left in Arabic), in reading order from the right.
RowLayout {
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    spacing: 8
    default property alias buttons: row.data

    Item { Layout.fillWidth: true }
    RowLayout {
        id: row
        Layout.rightMargin: 24
        Layout.leftMargin: 24
        Layout.bottomMargin: 16
        spacing: 8
    }
}
