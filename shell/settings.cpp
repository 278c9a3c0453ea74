/*
 * Loads and stores the window's settings with QSettings. Typed readers (ReadWhole, then ReadInt32
 * or ReadUInt32, and ReadText) turn any absent, wrong-kind, out-of-range or over-long value into
 * an empty optional, so ReadSettings fills SavedSettings only with values that can be used.
 * WriteSettings writes every key, removes texts over their limit, and stores each network
 * condition as the text of its command-line word. ReadConditions feeds that text back through the
 * command line's own parser. ReadInstallDir reads a single key from the machine-wide store
 * instead.
 */
#include "shell/settings.h"

#include <QSettings>
#include <QVariant>
#include <limits>

#include "engine/relay_options.h"
#include "shell/condition_values.h"

namespace tapline::shell {

namespace {

// Both stores are named by this pair, so OpenUserSettings and ReadInstallDir reach the same
// organisation and application.
const QString Organisation = QStringLiteral("Fenwold");
const QString Application = QStringLiteral("Tapline");

// A whole number stored as a number or as its decimal text; nothing else counts.
std::optional<qlonglong> ReadWhole(const QSettings& settings, const QString& name) {
  QVariant value = settings.value(name);
  if (!value.isValid()) return std::nullopt;
  // Number kinds convert directly; text is trimmed, then parsed, so " 42 " gives 42 and "4x" gives
  // nothing. A bool, double, list or any other kind counts as absent.
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
      bool ok = false;
      qlonglong n = value.toLongLong(&ok);
      if (ok) return n;
      return std::nullopt;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
      bool ok = false;
      qlonglong n = value.toString().trimmed().toLongLong(&ok);
      if (ok) return n;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> ReadInt32(const QSettings& settings, const QString& name) {
  auto n = ReadWhole(settings, name);
  // A stored 3000000000 is above the int32 maximum and reads back as absent rather than wrapping
  // to a negative number.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

std::optional<std::uint32_t> ReadUInt32(const QSettings& settings, const QString& name) {
  auto n = ReadWhole(settings, name);
  // A stored -1 reads back as absent instead of becoming 4294967295.
  if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<QString> ReadText(const QSettings& settings, const QString& name, int limit) {
  QVariant value = settings.value(name);
  if (!value.isValid()) return std::nullopt;
  // A text that the store split into a list (commas) or any other kind of value is no text of ours.
  if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::QByteArray) return std::nullopt;
  QString text = value.toString();
  // The limit counts QString units, so a 64-character host against RemoteHostLimit (63) reads back
  // as absent.
  if (text.size() > limit) return std::nullopt;
  return text;
}

void WriteText(QSettings& settings, const QString& name, const QString& text, int limit) {
  // The removed key then reads back absent through ReadText, as a too-long text would.
  if (text.size() > limit) {
    settings.remove(name);
  } else {
    settings.setValue(name, text);
  }
}

// The network conditions' keys, each the value of its command-line word. A value written by hand without
// quotes comes back from the store as a list, split at its comma; it is joined again.
engine::NetConditions ReadConditions(const QSettings& settings) {
  engine::NetConditions conditions;
  for (const ConditionWord& word : ConditionWords()) {
    // The key is the word's own Latin-1 name; the kinds below are the only ones taken as text, and
    // any other kind skips the word.
    QVariant value = settings.value(QString::fromLatin1(word.key));
    QString text;
    switch (value.typeId()) {
      case QMetaType::QStringList: text = value.toStringList().join(u','); break;
      case QMetaType::QString:
      case QMetaType::QByteArray:
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong: text = value.toString(); break;
      default: continue;  // absent, or no value of ours
    }
    // More than 100 characters is skipped without parsing, so the condition stays off as if the
    // key were absent.
    if (text.size() > 100) continue;
    // Refused: the condition stays off, as if the key were absent.
    (void)engine::ParseConditionOption(word.option, text.toStdString(), conditions);
  }
  return conditions;
}

void WriteConditions(QSettings& settings, const engine::NetConditions& conditions) {
  for (const ConditionWord& word : ConditionWords()) {
    // Every word is written as text, whether its condition is on or off, so ReadConditions finds
    // it in its text branch at the next start.
    settings.setValue(QString::fromLatin1(word.key), QString::fromStdString(ValueText(word.option, conditions)));
  }
}

}  // namespace

std::unique_ptr<QSettings> OpenUserSettings() {
  auto settings = std::make_unique<QSettings>(QSettings::UserScope, Organisation, Application);
  // This affects reads only; ReadInstallDir opens its own SystemScope object for the machine-wide
  // key.
  settings->setFallbacksEnabled(false);
  return settings;
}

SavedSettings ReadSettings(QSettings& settings) {
  SavedSettings s;
  s.width = ReadUInt32(settings, QStringLiteral("Width"));
  s.height = ReadUInt32(settings, QStringLiteral("Height"));
  s.bufferSize = ReadInt32(settings, QStringLiteral("Buffer Size"));
  s.detail = ReadUInt32(settings, QStringLiteral("Detail"));
  s.remoteHost = ReadText(settings, QStringLiteral("Remote Host"), RemoteHostLimit);
  s.remotePort = ReadText(settings, QStringLiteral("Remote Port"), RemotePortLimit);
  s.localPort = ReadText(settings, QStringLiteral("Local Port"), LocalPortLimit);
  s.logFile = ReadText(settings, QStringLiteral("Log File"), LogFileLimit);
  s.hexOnly = ReadInt32(settings, QStringLiteral("Hex Only"));
  s.wrap = ReadUInt32(settings, QStringLiteral("Wrap"));
  s.left = ReadInt32(settings, QStringLiteral("Left"));
  s.top = ReadInt32(settings, QStringLiteral("Top"));
  s.maximized = ReadUInt32(settings, QStringLiteral("Maximized"));
  s.listenAddress = ReadText(settings, QStringLiteral("Listen Address"), ListenAddressLimit);
  s.captureFile = ReadText(settings, QStringLiteral("Capture File"), PathLimit);
  s.splitFolder = ReadText(settings, QStringLiteral("Split Folder"), PathLimit);
  s.jsonFile = ReadText(settings, QStringLiteral("JSON File"), PathLimit);
  s.harFile = ReadText(settings, QStringLiteral("HAR File"), PathLimit);
  s.tls = ReadUInt32(settings, QStringLiteral("TLS"));
  s.tlsCa = ReadText(settings, QStringLiteral("TLS CA File"), PathLimit);
  s.tlsInsecure = ReadUInt32(settings, QStringLiteral("TLS Insecure"));
  s.tlsListen = ReadUInt32(settings, QStringLiteral("TLS Listen"));
  s.tlsCert = ReadText(settings, QStringLiteral("TLS Certificate"), PathLimit);
  s.tlsKey = ReadText(settings, QStringLiteral("TLS Key"), PathLimit);
  s.rewriteHost = ReadUInt32(settings, QStringLiteral("Rewrite Host"));
  s.connectTimeout = ReadUInt32(settings, QStringLiteral("Connect Timeout"));
  // A stored timeout above the limit is dropped rather than clamped, so the caller treats it as
  // absent.
  if (s.connectTimeout && *s.connectTimeout > static_cast<std::uint32_t>(engine::kConnectTimeoutLimit)) {
    s.connectTimeout.reset();
  }
  s.conditions = ReadConditions(settings);
  return s;
}

void WriteSettings(QSettings& settings, const SettingsToSave& v) {
  // Width and height are written as int but read back with ReadUInt32, so a negative size saved
  // here comes back absent.
  settings.setValue(QStringLiteral("Width"), v.width);
  settings.setValue(QStringLiteral("Height"), v.height);
  settings.setValue(QStringLiteral("Buffer Size"), v.bufferSize);
  settings.setValue(QStringLiteral("Detail"), v.detail);
  settings.setValue(QStringLiteral("Hex Only"), v.hexOnly);
  WriteText(settings, QStringLiteral("Remote Host"), v.remoteHost, RemoteHostLimit);
  WriteText(settings, QStringLiteral("Remote Port"), v.remotePort, RemotePortLimit);
  WriteText(settings, QStringLiteral("Local Port"), v.localPort, LocalPortLimit);
  WriteText(settings, QStringLiteral("Log File"), v.logFile, LogFileLimit);
  // Flags are written as 1 or 0, not as bool. A stored bool kind falls into ReadWhole's default
  // case, and its text form would not parse as a number.
  settings.setValue(QStringLiteral("Wrap"), v.wrap ? 1 : 0);
  settings.setValue(QStringLiteral("Left"), v.left);
  settings.setValue(QStringLiteral("Top"), v.top);
  settings.setValue(QStringLiteral("Maximized"), v.maximized ? 1 : 0);
  WriteText(settings, QStringLiteral("Listen Address"), v.listenAddress, ListenAddressLimit);
  WriteText(settings, QStringLiteral("Capture File"), v.captureFile, PathLimit);
  WriteText(settings, QStringLiteral("Split Folder"), v.splitFolder, PathLimit);
  WriteText(settings, QStringLiteral("JSON File"), v.jsonFile, PathLimit);
  WriteText(settings, QStringLiteral("HAR File"), v.harFile, PathLimit);
  settings.setValue(QStringLiteral("TLS"), v.tls ? 1 : 0);
  WriteText(settings, QStringLiteral("TLS CA File"), v.tlsCa, PathLimit);
  settings.setValue(QStringLiteral("TLS Insecure"), v.tlsInsecure ? 1 : 0);
  settings.setValue(QStringLiteral("TLS Listen"), v.tlsListen ? 1 : 0);
  WriteText(settings, QStringLiteral("TLS Certificate"), v.tlsCert, PathLimit);
  WriteText(settings, QStringLiteral("TLS Key"), v.tlsKey, PathLimit);
  settings.setValue(QStringLiteral("Rewrite Host"), v.rewriteHost ? 1 : 0);
  // The signed timeout is read back with ReadUInt32, so a negative value comes back absent.
  settings.setValue(QStringLiteral("Connect Timeout"), v.connectTimeout);
  WriteConditions(settings, v.conditions);
  // Flushes the pending values to the store now, rather than leaving them until the QSettings
  // object is destroyed.
  settings.sync();
}

std::optional<QString> ReadInstallDir() {
  QSettings machine(QSettings::SystemScope, Organisation, Application);
  // InstallDir has its own limit of 259 characters; a longer or missing value gives an empty
  // optional.
  return ReadText(machine, QStringLiteral("InstallDir"), InstallDirLimit);
}

}  // namespace tapline::shell
