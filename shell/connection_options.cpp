/*
 * Builds the Connection Options dialog in code, with group boxes for listening, connecting, TLS in
 * each direction and capture files, and moves RelayOptions in and out of its widgets. Each file
 * row comes from FileField, which pairs a line edit with a browse button that opens a file
 * chooser; the edits hold plain paths, and nothing here checks them. Load and Store touch the same
 * fields, so storing right after loading gives the loaded values back, except a timeout clamped to
 * the spin box's range or text the local encoding cannot hold.
 */
#include "shell/connection_options.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tapline::shell {

namespace {

// Both overloads go through the local 8-bit encoding, so Store gives back what Load set whenever
// that encoding can hold it.
QString Text(const std::string& s) { return QString::fromLocal8Bit(s); }
std::string Text(const QLineEdit* e) { return e->text().toLocal8Bit().toStdString(); }

}  // namespace

// Every widget has the dialog or one of its group boxes as its parent, so Qt deletes them all with
// the dialog and no member needs freeing.
ConnectionOptionsDialog::ConnectionOptionsDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("ConnectionOptionsDialog"));
  setWindowTitle(QStringLiteral("Connection Options"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);

  auto* listening = new QGroupBox(QStringLiteral("Listening"), this);
  auto* listenForm = new QFormLayout(listening);
  listen_ = new QLineEdit(listening);
  listen_->setObjectName(QStringLiteral("EditListenAddress"));
  // An empty field stands for every interface; the placeholder only shows this and is never
  // stored.
  listen_->setPlaceholderText(QStringLiteral("every interface"));
  listen_->setToolTip(QStringLiteral("An address of this machine (127.0.0.1, ::1) or a name; empty for every interface"));
  listenForm->addRow(QStringLiteral("Listen &Address:"), listen_);
  layout->addWidget(listening);

  auto* connecting = new QGroupBox(QStringLiteral("Connecting to the remote"), this);
  auto* connectForm = new QFormLayout(connecting);
  connectTimeout_ = new QSpinBox(connecting);
  connectTimeout_->setObjectName(QStringLiteral("SpinConnectTimeout"));
  connectTimeout_->setRange(0, engine::kConnectTimeoutLimit);
  connectTimeout_->setSuffix(QStringLiteral(" s"));
  // A value of 0 shows this text in place of "0 s".
  connectTimeout_->setSpecialValueText(QStringLiteral("the system's own"));
  connectTimeout_->setToolTip(
      QStringLiteral("Seconds a connect to the remote host may take before it counts as failed; 0 for the system's own "
                     "timeout"));
  connectForm->addRow(QStringLiteral("Connect &Timeout:"), connectTimeout_);
  layout->addWidget(connecting);

  auto* remote = new QGroupBox(QStringLiteral("TLS to the remote"), this);
  auto* remoteForm = new QFormLayout(remote);
  tls_ = new QCheckBox(QStringLiteral("&Use TLS to the remote host"), remote);
  tls_->setObjectName(QStringLiteral("CheckTls"));
  remoteForm->addRow(tls_);
  // FileField returns the line edit, whose parent is the row that also holds the browse button, so
  // the row is what goes into the form.
  tlsCa_ = FileField(QStringLiteral("EditTlsCa"), QStringLiteral("Certificates (*.pem *.crt);;All files (*)"),
                     QString(), false);
  remoteForm->addRow(QStringLiteral("Trusted &CA file:"), tlsCa_->parentWidget());
  tlsInsecure_ = new QCheckBox(QStringLiteral("Do &not verify the server's certificate"), remote);
  tlsInsecure_->setObjectName(QStringLiteral("CheckTlsInsecure"));
  remoteForm->addRow(tlsInsecure_);
  layout->addWidget(remote);

  auto* clients = new QGroupBox(QStringLiteral("TLS for clients"), this);
  auto* clientForm = new QFormLayout(clients);
  tlsListen_ = new QCheckBox(QStringLiteral("Clients must &start TLS"), clients);
  tlsListen_->setObjectName(QStringLiteral("CheckTlsListen"));
  clientForm->addRow(tlsListen_);
  tlsCert_ = FileField(QStringLiteral("EditTlsCert"), QStringLiteral("Certificates (*.pem *.crt);;All files (*)"),
                       QString(), false);
  tlsCert_->setPlaceholderText(QStringLiteral("Tapline's own certificate"));
  clientForm->addRow(QStringLiteral("Ce&rtificate:"), tlsCert_->parentWidget());
  tlsKey_ = FileField(QStringLiteral("EditTlsKey"), QStringLiteral("Keys (*.pem *.key);;All files (*)"), QString(),
                      false);
  tlsKey_->setPlaceholderText(QStringLiteral("in the certificate file"));
  clientForm->addRow(QStringLiteral("&Key:"), tlsKey_->parentWidget());
  layout->addWidget(clients);

  auto* capture = new QGroupBox(QStringLiteral("Capture"), this);
  auto* captureForm = new QFormLayout(capture);
  capture_ = FileField(QStringLiteral("EditCaptureFile"), QStringLiteral("Capture files (*.pcapng);;All files (*)"),
                       QStringLiteral("pcapng"), true);
  capture_->setPlaceholderText(QStringLiteral("no capture file"));
  captureForm->addRow(QStringLiteral("Ca&pture File:"), capture_->parentWidget());
  // The last argument makes the browse button pick a folder; with no filter or suffix the chooser
  // lists every entry.
  split_ = FileField(QStringLiteral("EditSplitFolder"), QString(), QString(), true, true);
  split_->setPlaceholderText(QStringLiteral("no files per direction"));
  split_->setToolTip(QStringLiteral("A folder for two files per connection, one per direction, as forwarded"));
  captureForm->addRow(QStringLiteral("&Split Folder:"), split_->parentWidget());
  json_ = FileField(QStringLiteral("EditJsonFile"), QStringLiteral("JSON Lines (*.jsonl *.json);;All files (*)"),
                    QStringLiteral("jsonl"), true);
  json_->setPlaceholderText(QStringLiteral("no JSON file"));
  json_->setToolTip(QStringLiteral("A file for every event as JSON Lines, data in base64"));
  captureForm->addRow(QStringLiteral("&JSON File:"), json_->parentWidget());
  har_ = FileField(QStringLiteral("EditHarFile"), QStringLiteral("HAR files (*.har);;All files (*)"),
                   QStringLiteral("har"), true);
  har_->setPlaceholderText(QStringLiteral("no HAR file"));
  har_->setToolTip(QStringLiteral("A file for every HTTP exchange as HAR, complete after each exchange"));
  captureForm->addRow(QStringLiteral("&HAR File:"), har_->parentWidget());
  layout->addWidget(capture);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("ConnectionOptionsButtons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Makes a row of a line edit and a browse button, returns the edit, and leaves the row as its
// parent for the caller to place. save chooses a save chooser that accepts a name that does not
// exist yet; folder overrides the file mode to pick a directory.
QLineEdit* ConnectionOptionsDialog::FileField(const QString& name, const QString& filter, const QString& suffix,
                                              bool save, bool folder) {
  auto* row = new QWidget(this);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* edit = new QLineEdit(row);
  edit->setObjectName(name);
  // Sized from the font rather than in pixels: with an average character width of 7 pixels the
  // edit is at least 252 wide.
  edit->setMinimumWidth(fontMetrics().averageCharWidth() * 36);
  auto* browse = new QPushButton(QStringLiteral("..."), row);
  browse->setObjectName(name + QStringLiteral("Browse"));
  browse->setToolTip(QStringLiteral("Choose a file"));
  // Just the ellipsis's width plus 16 pixels of padding: an ellipsis 12 pixels wide makes a button
  // 28 wide.
  browse->setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("...")) + 16);
  h->addWidget(edit);
  h->addWidget(browse);
  // Filter, suffix and the flags are captured by value because FileField's arguments are gone by
  // the time the button is clicked; edit is a widget the dialog owns, and the connection ends with
  // the dialog.
  connect(browse, &QPushButton::clicked, this, [this, edit, filter, suffix, save, folder] {
    QFileDialog dialog(this, QStringLiteral("Choose a file"));
    dialog.setObjectName(QStringLiteral("ConnectionOptionsFileDialog"));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Set after the save choice so that a folder field picks a directory even when save is true,
    // as it is for the split folder.
    if (folder) dialog.setFileMode(QFileDialog::Directory);
    if (!filter.isEmpty()) dialog.setNameFilter(filter);
    if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
    // Qt's own chooser rather than the native one, with no overwrite prompt, since choosing a file
    // here only fills the field.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    // Opens at the path already typed, so browsing again starts where the field points.
    if (!edit->text().isEmpty()) dialog.selectFile(edit->text());
    // A cancelled chooser, or one with nothing selected, leaves the field as it was.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      edit->setText(dialog.selectedFiles().first());
    }
  });
  return edit;
}

void ConnectionOptionsDialog::Load(const engine::RelayOptions& options) {
  listen_->setText(Text(options.listenAddress));
  // QSpinBox clamps to 0 through kConnectTimeoutLimit, so a larger timeout shows as the limit, and
  // Store then writes the limit back.
  connectTimeout_->setValue(options.connectTimeout);
  tls_->setChecked(options.tls.toRemote);
  tlsCa_->setText(Text(options.tls.caFile));
  tlsInsecure_->setChecked(options.tls.insecure);
  tlsListen_->setChecked(options.tls.forClients);
  tlsCert_->setText(Text(options.tls.certFile));
  tlsKey_->setText(Text(options.tls.keyFile));
  capture_->setText(Text(options.captureFile));
  split_->setText(Text(options.splitFolder));
  json_->setText(Text(options.jsonFile));
  har_->setText(Text(options.harFile));
}

// Writes every field the dialog shows, empty strings included, so a cleared edit clears its
// option; fields of RelayOptions with no widget here keep their values.
void ConnectionOptionsDialog::Store(engine::RelayOptions& options) const {
  options.listenAddress = Text(listen_);
  options.connectTimeout = connectTimeout_->value();
  options.tls.toRemote = tls_->isChecked();
  options.tls.caFile = Text(tlsCa_);
  options.tls.insecure = tlsInsecure_->isChecked();
  options.tls.forClients = tlsListen_->isChecked();
  options.tls.certFile = Text(tlsCert_);
  options.tls.keyFile = Text(tlsKey_);
  options.captureFile = Text(capture_);
  options.splitFolder = Text(split_);
  options.jsonFile = Text(json_);
  options.harFile = Text(har_);
}

}  // namespace tapline::shell
