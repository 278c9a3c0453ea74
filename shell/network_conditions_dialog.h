// The "Network Conditions" dialog of the Tools menu: delay, jitter, rate, slices and the cut, reset and
// stall thresholds, each toward the Server and toward the Client. Its fields take what the command line's
// words take and are read with the same parser, so a refused field says what the command line would say.
// Main thread only.
#pragma once

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

#include "engine/conditions/net_conditions.h"

class QLineEdit;

namespace tapline::shell {

class NetworkConditionsDialog : public QDialog {
 public:
  explicit NetworkConditionsDialog(QWidget* owner);

  // Shows `conditions`; an empty field is no condition.
  void Load(const engine::NetConditions& conditions);
  // What the fields give, once OK has accepted them.
  const engine::NetConditions& Conditions() const { return conditions_; }

  // OK: every field is read with ParseConditionOption; the first one refused is said in a message box
  // (the parser's words, as a usage error says them) and gets the focus, and the dialog stays.
  void accept() override;

 private:
  struct Row {
    std::string option;
    QLineEdit* toServer;
    QLineEdit* toClient;
  };
  // The conditions of the fields, or the message of the first field refused and that field.
  std::optional<std::string> Read(engine::NetConditions& conditions, QLineEdit*& refused) const;

  std::vector<Row> rows_;
  engine::NetConditions conditions_;
};

}  // namespace tapline::shell
