import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Under a title field: the time read from a date phrase in the title, and
// the two answers to it. "اعتمد" takes the time and cuts the phrase out of
// the title; "أبقِ النص كما هو" leaves both as they are.
Rectangle {
    id: bar
    required property PhraseProposal proposal
    // What the time would become, as the dialog names it.
    property string caption: "الموعد"
    // The prefix of the object names of the bar and its parts.
    property string name: "proposal"
    property bool busy: false

    objectName: name + "Proposal"
    visible: proposal.shown
    implicitHeight: column.implicitHeight + 16
    radius: 12
    color: "#E8F5F2"
    border.width: 1
    border.color: "#B9DDD6"
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: "calendar"
                size: 18
                color: "#147D72"
            }
            Label {
                id: label
                objectName: bar.name + "ProposalText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                text: bar.caption + ": " + bar.proposal.label
                color: "#0E5C54"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 4
            KButton {
                objectName: bar.name + "ProposalAccept"
                kind: "text"
                iconName: "check"
                text: "اعتمد"
                implicitHeight: 40
                enabled: !bar.busy
                onClicked: bar.proposal.accept()
            }
            KButton {
                objectName: bar.name + "ProposalKeep"
                kind: "text"
                tint: "#607D8B"
                text: "أبقِ النص كما هو"
                implicitHeight: 40
                enabled: !bar.busy
                onClicked: bar.proposal.keep()
            }
        }
    }
}
