import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A dialog's title on the dialog's own rounded background, at the start of
// the line (the right in Arabic).
Label {
    LayoutMirroring.enabled: true
    visible: text !== ""
    padding: 24
    bottomPadding: 8
    font.pixelSize: 20
    font.weight: Font.Bold
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft
    background: null
}
