/*
 * Builds the About box from its generated form, styles the name and version labels, and hands the
 * home-page link to the desktop's browser, warning when none takes it. The size is fixed once, in
 * the constructor, from the layout's size hint. Each show then moves the dialog to the centre of
 * its screen's available area before Qt shows it.
 */
#include "shell/about_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <algorithm>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QScreen>
#include <QUrl>

#include "ui_about_dialog.h"

namespace tapline::shell {

// False when the desktop found no handler for the address; the link's handler turns that into a
// warning.
bool OpenHomePage() { return QDesktopServices::openUrl(QUrl(QString::fromLatin1(HomePageAddress))); }

AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner), ui_(std::make_unique<Ui::AboutDialog>()) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  ui_->ProgramIcon->setPixmap(QIcon(QStringLiteral(":/icons/tapline.svg")).pixmap(64, 64));
  QFont nameFont = ui_->ProductName->font();
  nameFont.setPixelSize(13);
  nameFont.setBold(true);
  ui_->ProductName->setFont(nameFont);
  QFont versionFont = ui_->Version->font();
  versionFont.setBold(true);
  ui_->Version->setFont(versionFont);
  // TAPLINE_VERSION must expand to a string literal, which is joined to "Version " at compile
  // time.
  ui_->Version->setText(QStringLiteral("Version " TAPLINE_VERSION));
  const QString address = QString::fromLatin1(HomePageAddress);
  ui_->WebAddress->setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000ff; text-decoration:underline\">%1</a>")
                               .arg(address));
  ui_->WebAddress->setToolTip(address);
  connect(ui_->WebAddress, &QLabel::linkActivated, this, [this] {
    if (!OpenHomePage()) {
      QMessageBox::warning(this, QApplication::applicationName(),
                           QStringLiteral("The home page could not be opened: no web browser took\n%1")
                               .arg(QString::fromLatin1(HomePageAddress)));
    }
  });
  connect(ui_->OKButton, &QPushButton::clicked, this, &QDialog::accept);
  // A dialog that cannot be resized: its client area is 285 by 133, or as large as its contents need
  // with a larger font, so that nothing is cut off.
  const QSize needed = layout()->sizeHint();
  setFixedSize(std::max(285, needed.width()), std::max(133, needed.height()));
}

AboutDialog::~AboutDialog() = default;

void AboutDialog::showEvent(QShowEvent* e) {
  // Centred on the screen rather than on the main window.
  if (QScreen* screen = this->screen()) {
    QRect area = screen->availableGeometry();
    // Centre minus half the size gives the top-left corner: an area of 1920 by 1040 has QRect's
    // centre at 959, 519, so a dialog of 285 by 133 goes to 817, 453.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(e);
}

}  // namespace tapline::shell
