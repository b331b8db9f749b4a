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

TEST(SoftwareRenderTest, RetryButtonOfTheErrorPageHasItsFilledBackground) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  qml_register_types_Korvel_App();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(kErrorWindow, QUrl(QStringLiteral("qrc:/korvel-test/ErrorWindow.qml")));
  while (component.isLoading()) QTest::qWait(5);
  ASSERT_FALSE(component.isError()) << qPrintable(component.errorString());
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  QTest::qWait(100);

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
