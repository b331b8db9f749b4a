// The address of an icon of the module's set, by name. Windows has no SVG
// reader among Qt's own image plugins, so the build draws the set as PNG
// images there.
.pragma library

function source(name) {
    return "icons/" + name + (Qt.platform.os === "windows" ? ".png" : ".svg")
}
