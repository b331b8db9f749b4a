import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The product's menu: the stock one with a plain white card for background.
// The stock background draws its shadow through an effect the software
// renderer (virtual machines, remote desktops) lacks, and then draws nothing.
Menu {
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        radius: 8
        color: "white"
        border.color: "#E0E7E4"
    }
}
