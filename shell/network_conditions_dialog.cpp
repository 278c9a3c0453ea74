/*
 * Builds a dialog with a label and two entry fields, toward the server and toward the client, for
 * each entry of ConditionWords. Load fills the fields from a NetConditions through SideText. OK
 * goes through the accept override, which has Read parse every field with the command line's
 * ParseConditionOption. A refusal shows the parser's message and keeps the dialog open. Success
 * stores the parsed conditions in conditions_ and closes the dialog as Accepted.
 */
#include "shell/network_conditions_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "engine/command_line.h"
#include "shell/condition_values.h"

namespace tapline::shell {

NetworkConditionsDialog::NetworkConditionsDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("NetworkConditionsDialog"));
  setWindowTitle(QStringLiteral("Network Conditions"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);

  auto* grid = new QGridLayout();
  auto* towardServer = new QLabel(QStringLiteral("Toward the Server"), this);
  auto* towardClient = new QLabel(QStringLiteral("Toward the Client"), this);
  towardServer->setToolTip(QStringLiteral("What the client sends"));
  towardClient->setToolTip(QStringLiteral("What the server sends"));
  grid->addWidget(towardServer, 0, 1);
  grid->addWidget(towardClient, 0, 2);
  // A side is one value: a comma (which separates the sides on the command line) or a blank is never
  // part of one, so they cannot be typed.
  auto* oneSide = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^,\\s]{0,40}")), this);
  // Row 0 holds the column headings, so the condition rows start at 1.
  int line = 1;
  for (const ConditionWord& word : ConditionWords()) {
    // Captures word by reference, which is valid because the lambda is called only within this
    // loop pass.
    auto field = [&](const char* direction) {
      auto* edit = new QLineEdit(this);
      edit->setObjectName(QStringLiteral("Edit%1To%2").arg(QLatin1String(word.name), QLatin1String(direction)));
      edit->setValidator(oneSide);
      edit->setPlaceholderText(QStringLiteral("none"));
      edit->setToolTip(QString::fromUtf8(word.hint));
      // Wide enough for about 14 average characters.
      edit->setMinimumWidth(fontMetrics().averageCharWidth() * 14);
      return edit;
    };
    Row row{word.option, field("Server"), field("Client")};
    auto* label = new QLabel(QString::fromUtf8(word.label), this);
    // The label's mnemonic focuses the toward-server field.
    label->setBuddy(row.toServer);
    label->setToolTip(QStringLiteral("%1 on the command line").arg(QLatin1String(word.option)));
    grid->addWidget(label, line, 0);
    grid->addWidget(row.toServer, line, 1);
    grid->addWidget(row.toClient, line, 2);
    rows_.push_back(row);
    ++line;
  }
  layout->addLayout(grid);

  auto* note = new QLabel(
      QStringLiteral("Bytes may end in K (1024) or M (1048576). Bytes held by a delay or a rate count as buffered "
                     "and hold the sender back as any slow reader does. Changes apply at once, also to the "
                     "connections of a run."),
      this);
  note->setObjectName(QStringLiteral("NetworkConditionsNote"));
  note->setWordWrap(true);
  layout->addWidget(note);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("NetworkConditionsButtons"));
  QPushButton* none = buttons->addButton(QStringLiteral("&No Conditions"), QDialogButtonBox::ResetRole);
  none->setObjectName(QStringLiteral("NetworkConditionsNone"));
  none->setToolTip(QStringLiteral("Empties every field"));
  // Only empties the fields; nothing is applied until OK, and Cancel after it keeps the earlier
  // conditions.
  connect(none, &QPushButton::clicked, this, [this] {
    for (const Row& row : rows_) {
      row.toServer->clear();
      row.toClient->clear();
    }
  });
  // accepted goes through this class's accept override, so the fields are checked before the
  // dialog closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &NetworkConditionsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void NetworkConditionsDialog::Load(const engine::NetConditions& conditions) {
  for (const Row& row : rows_) {
    row.toServer->setText(QString::fromStdString(SideText(row.option, conditions.toServer)));
    row.toClient->setText(QString::fromStdString(SideText(row.option, conditions.toClient)));
  }
  // conditions_ keeps the loaded values until a successful accept replaces them.
  conditions_ = conditions;
}

// On a refusal, returns the parser's message and points refused at the field. Otherwise returns
// nullopt and fills conditions. Neither output is touched on a refusal's other path.
std::optional<std::string> NetworkConditionsDialog::Read(engine::NetConditions& conditions, QLineEdit*& refused) const {
  engine::NetConditions result;
  for (const Row& row : rows_) {
    // Each side alone first, so that a refusal quotes what that field holds.
    for (QLineEdit* edit : {row.toServer, row.toClient}) {
      const std::string side = edit->text().toStdString();
      // scratch is thrown away: parsing a side alone only checks it.
      engine::NetConditions scratch;
      // An empty field means no condition for that side and is not checked.
      if (side.empty()) continue;
      if (std::optional<std::string> message = engine::ParseConditionOption(row.option, side, scratch)) {
        refused = edit;
        return message;
      }
    }
    // Both sides as the command line gives them: an empty side is none.
    const std::string value = row.toServer->text().toStdString() + "," + row.toClient->text().toStdString();
    [[maybe_unused]] std::optional<std::string> message = engine::ParseConditionOption(row.option, value, result);
    // Both sides already passed alone, so the combined parse is expected to succeed; Q_ASSERT
    // checks that only in debug builds.
    Q_ASSERT(!message);
  }
  // Written only after every row passes, so a refusal leaves the caller's conditions untouched.
  conditions = result;
  return std::nullopt;
}

void NetworkConditionsDialog::accept() {
  QLineEdit* refused = nullptr;
  engine::NetConditions read;
  // On a refusal the dialog stays open: the return skips QDialog::accept, and the refused field
  // gets focus with its text selected for retyping.
  if (std::optional<std::string> message = Read(read, refused)) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    QString::fromStdString(engine::WithFullStop(*message)), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);  // the field's text is shown as it is
    box.exec();
    refused->setFocus();
    refused->selectAll();
    return;
  }
  // conditions_ changes only here, once every field has parsed.
  conditions_ = read;
  QDialog::accept();
}

}  // namespace tapline::shell
