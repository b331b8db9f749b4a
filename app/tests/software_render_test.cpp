// The screens drawn by Qt Quick's software renderer, as on virtual machines,
// remote desktops and machines without a GPU: controls that draw through
// effects that renderer lacks come out blank there.

#include <gtest/gtest.h>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

extern void qml_register_types_Korvel_App();

namespace {

const char* const kErrorWindow = R"(
import QtQuick
import QtQuick.Controls.Material
import Korvel.App

ApplicationWindow {
    width: 420
    height: 600
    visible: true
    color: "#F6F8F7"
    LayoutMirroring.enabled: true
    LayoutMirroring.childrenInherit: true
    Material.theme: Material.Light
    Material.primary: "#147D72"
    Material.accent: "#147D72"
    ErrorPage {
        anchors.fill: parent
        text: "تعذر فتح البيانات المحلية."
    }
}
)";

// The item with this object name in the window's visual tree.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (item == nullptr || item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// How far a pixel is from a colour, as the largest channel difference.
int distance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

// A dark window with a menu open on it, at a known place.
const char* const kMenuWindow = R"(
import QtQuick
import QtQuick.Controls.Material
import Korvel.App

ApplicationWindow {
    width: 420
    height: 600
    visible: true
    color: "#2E3332"
    Material.theme: Material.Light
    KMenu {
        objectName: "menu"
        x: 40
        y: 40
        visible: true
        MenuItem { text: "تعديل" }
        MenuItem { text: "إلى أعلى" }
    }
}
)";

class SoftwareRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qml_register_types_Korvel_App();
  }
  // Shows the window described by `qml` with the software renderer.
  std::unique_ptr<QQuickWindow> show(const char* qml) {
    engine_.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl(QStringLiteral("qrc:/korvel-test/Window.qml")));
    while (component.isLoading()) QTest::qWait(5);
    EXPECT_FALSE(component.isError()) << qPrintable(component.errorString());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) return window;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    QTest::qWait(400);  // past any opening transition
    return window;
  }
  QQmlEngine engine_;
};

TEST_F(SoftwareRenderTest, MenuHasItsBackground) {
  const auto window = show(kMenuWindow);
  ASSERT_NE(window, nullptr);
  const QImage image = window->grabWindow();
  // Inside the menu, left of the right-aligned entries: its white card.
  const QColor pixel = image.pixelColor((QPointF(50, 50) * image.devicePixelRatio()).toPoint());
  EXPECT_LT(distance(pixel, QColor("white")), 24) << pixel.name().toStdString();
}

TEST_F(SoftwareRenderTest, RetryButtonOfTheErrorPageHasItsFilledBackground) {
  const auto window = show(kErrorWindow);
  ASSERT_NE(window, nullptr);

  QQuickItem* retry = findItem(window->contentItem(), QStringLiteral("retry"));
  ASSERT_NE(retry, nullptr);
  const QImage image = window->grabWindow();
  const qreal ratio = image.devicePixelRatio();
  // Beside the text, inside the rounded corners: the button's own fill.
  const QRectF box = retry->mapRectToScene(QRectF(0, 0, retry->width(), retry->height()));
  for (const QPointF& at :
       {QPointF(box.left() + 10, box.center().y()), QPointF(box.right() - 10, box.center().y())}) {
    const QColor pixel = image.pixelColor((at * ratio).toPoint());
    EXPECT_LT(distance(pixel, QColor("#147D72")), 24) << pixel.name().toStdString();
  }
}

}  // namespace
