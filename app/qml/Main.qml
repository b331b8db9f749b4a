import QtQuick
import QtQuick.Controls.Material
import Korvel.App

// The application's window. The host creates it with its title, size and the
// messenger; everything inside is written right to left.
ApplicationWindow {
    id: window

    // The host's end of the channel link, handed over at creation.
    required property var messenger

    title: "Korvel"
    locale: Qt.locale("ar")
    color: "#F6F8F7"
    font.family: "Noto Sans Arabic"
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    Material.theme: Material.Light
    Material.primary: "#147D72"
    Material.accent: "#147D72"

    KorvelBootstrap {
        id: bootstrap
        objectName: "bootstrap"
        messenger: window.messenger
    }

    LoadingPage {
        anchors.fill: parent
        visible: bootstrap.status === KorvelBootstrap.Loading
    }

    // Made only when opening fails: the loading page's first frame does not
    // wait for it.
    Loader {
        anchors.fill: parent
        active: bootstrap.status === KorvelBootstrap.Failed
        sourceComponent: ErrorPage {
            text: bootstrap.errorText
            onRetry: bootstrap.retry()
        }
    }

    // The home screen's types are read in the background while the store
    // opens, once the loading page is on screen; the Loader below then only
    // creates the screen.
    property Component homeComponent: null
    Connections {
        target: window
        enabled: window.homeComponent === null
        function onFrameSwapped() {
            window.homeComponent = Qt.createComponent("HomeScreen.qml", Component.Asynchronous)
        }
    }

    // Loaded by name once the store is ready, so that the home screen and
    // everything it uses are compiled after the first frame, not before it.
    Loader {
        anchors.fill: parent
        active: bootstrap.status === KorvelBootstrap.Ready
        onActiveChanged: {
            if (active)
                setSource("HomeScreen.qml", { store: bootstrap.store, messenger: window.messenger })
        }
    }
}
