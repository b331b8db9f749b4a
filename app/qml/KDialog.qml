import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The product's dialog: modal, centred in the window, rounded, with its title
// on its own background. Popups are not items, so the window's right-to-left
// mirroring reaches their contents only once they are shown, after their
// layouts have run: the header here, and the content and the footer of every
// dialog (see DialogButtons), set it themselves.
Dialog {
    id: dialog

    modal: true
    focus: true
    anchors.centerIn: parent
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { text: dialog.title }
}
