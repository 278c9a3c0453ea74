/*
 * Builds the texts for --help and --version and finds whether the arguments ask for either.
 * HelpText appends its sections in a fixed order: usage, what the program does, arguments,
 * options, network conditions, exit status, files. In each section it chooses by `window` the
 * lines that differ between the window program and the command-line one. VersionText names the
 * program the same way.
 */
#include "engine/help_text.h"

#include "engine/command_line.h"

namespace tapline::engine {

// Returns the first request in argument order, so "-h --version" gives Help; without one it is
// None.
InfoRequest FindInfoRequest(const std::vector<std::string>& args) {
  // The first three arguments are the positional host and ports, and a request there still counts
  // ("tapline --help"). From the fourth on, an option that OptionTakesValue reports as taking a
  // value skips the next argument. So in "h 80 8080 -file -h", with -file taking a value, the -h
  // is a file name and not a request.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return InfoRequest::Help;
    if (a == "--version") return InfoRequest::Version;
    // An option's value is never a request.
    if (i >= 3 && OptionTakesValue(a)) ++i;
  }
  return InfoRequest::None;
}

std::string HelpText(bool window) {
  // The same name heads the usage lines and the closing "See ...(1)" line.
  const std::string program = window ? "tapline" : "tapline-cli";
  std::string text =
      "Usage: " + program +
      " <remote host> <remote port> <local port> [options]\n"
      "       " + program + " --help | -h | --version\n"
      "\n";
  // What the program does is told per program: the window's log view and its saved parameters, or
  // standard output and the status line on standard error.
  if (window) {
    text +=
        "Relays TCP connections from a local port to a remote host and port and shows every event and\n"
        "every received block in the window's log view. Without arguments the window opens with the\n"
        "saved parameters.\n";
  } else {
    text +=
        "Relays TCP connections from a local port to a remote host and port at once and prints every\n"
        "event and every received block to standard output; a status line on standard error (when it is\n"
        "a terminal) shows the connections and the transferred and buffered bytes.\n";
  }
  // Lines common to both programs; -size begins here, and its description follows in the branch
  // below because its wording differs.
  text +=
      "\n"
      "Arguments:\n"
      "  <remote host>          name, IPv4 address or IPv6 address (plain or in brackets) of the server\n"
      "  <remote port>          the server's port\n"
      "  <local port>           the port to listen on (0: the system chooses)\n"
      "\n"
      "Options (exact and case-sensitive; the last one given counts):\n"
      "  -file <log file>       also write the log to this file: HTML when the name ends in .htm or\n"
      "                         .html, plain text otherwise\n"
      "  -pcap <capture file>   also write every relayed connection to this pcapng file (Wireshark,\n"
      "                         tshark), whatever the detail\n"
      "  -split <folder>        also write each connection's two directions to two files of this folder,\n"
      "                         byte for byte as forwarded, named <number>-<from>-to-<to>.bin\n"
      "  -json <file>           also write every event as JSON Lines (one object a line; data in base64\n"
      "                         and, when it is UTF-8 text, as text), whatever the detail\n"
      "  -har <file>            also write every HTTP/1.x exchange (request, answer, bodies, timings) to\n"
      "                         this HAR file, a complete HAR document after each exchange\n"
      "  -size 32KB|128KB|512KB|2MB|Unlimited\n";
  // -size and -detail are described per program; for the command-line one, -size is said to be
  // accepted only for the window's sake.
  if (window) {
    text +=
        "                         characters the log view keeps\n"
        "  -detail Low|Medium|High\n"
        "                         what the log view shows; the log file gets everything\n";
  } else {
    text +=
        "                         accepted for the window's sake; standard output keeps everything\n"
        "  -detail Low|Medium|High\n"
        "                         what standard output shows; the log file gets everything\n";
  }
  // The text of -auto differs likewise: for the command-line program it says the option is
  // accepted but the program always starts at once.
  if (window) {
    text += "  -auto                  start relaying as soon as the window is up; closing it asks nothing\n";
  } else {
    text += "  -auto                  accepted for the window's sake; tapline-cli always starts at once\n";
  }
  text +=
      "  -hexonly               show received data only as a hex dump\n"
      "  -bind <address>        listen on this address only (IPv4 or IPv6, or a name) instead of every\n"
      "                         interface of both families\n"
      "  -keephost              forward requests with their own Host line instead of naming the remote\n"
      "  -tls                   speak TLS to the remote host (its certificate is verified against the\n"
      "                         system's trust store and the remote host's name or address)\n"
      "  -tls-ca <file>         also trust the certificates of this PEM file\n"
      "  -tls-insecure          do not verify the remote's certificate\n"
      "  -tls-listen            clients must speak TLS; Tapline shows the plaintext\n"
      "  -tls-cert <file>       the certificate (chain) clients get, PEM; without it Tapline makes its own\n"
      "                         for localhost, 127.0.0.1 and ::1 once and keeps it\n"
      "  -tls-key <file>        the key of -tls-cert, PEM (default: read from the -tls-cert file)\n"
      "  -connect-timeout <seconds>\n"
      "                         give up a connect to the remote after this many seconds (0 to 3600) and\n"
      "                         try its next address; 0, or without it, the system's own timeout\n"
      "  -h, --help             print this help and exit\n"
      "  --version              print the version and exit\n";
  // The pointer to Tools > Connection Options appears only in the window's help.
  if (window) {
    text +=
        "The capture file, the listening address, TLS and the connect timeout are also in Tools >\n"
        "Connection Options; the options given override what is saved there.\n";
  }
  // The network conditions, a section of their own.
  text +=
      "\n"
      "Network conditions (each takes one value for both directions, or <toward the server>,<toward the\n"
      "client> as in -rate 1M,64K; 0 or an empty side is none; bytes may end in K (1024) or M (1048576)):\n"
      "  -delay <ms>            hold every block this long before forwarding it (0 to 60000)\n"
      "  -jitter <ms>           hold every block up to this much longer, at random; order is kept\n"
      "  -rate <bytes/s>        forward at most this many bytes per second (up to 1024M)\n"
      "  -slice <bytes>[/<ms>]  forward in pieces of at most this many bytes, with this pause after each\n"
      "  -cut-after <bytes>     once this many bytes went that way, end both streams in order (FIN)\n"
      "  -reset-after <bytes>   once this many bytes went that way, reset both connections (RST)\n"
      "  -stall-after <bytes>   once this many bytes went that way, forward nothing more that way; the\n"
      "                         connections stay open\n"
      "Bytes held by a delay or a rate count as buffered, under the same marks as for a slow reader.\n"
      "Packet loss, reordering and a slow handshake are beyond a stream relay: use tc-netem(8).\n";
  // The section above repeats the parsers' limits, 60000 ms and 1024M, as net_conditions.h defines
  // them; a change there needs this text changed too. Its pointer to Tools > Network Conditions
  // appears only in the window's help.
  if (window) {
    text +=
        "The network conditions are also in Tools > Network Conditions, where they can be changed during\n"
        "a run; each one given overrides what is saved there.\n";
  }
  text +=
      "\n"
      "Exit status:\n";
  // Exit statuses are listed per program: the window's help lists only 0, the command-line one 0,
  // 1 and 2.
  if (window) {
    text +=
        "  0  the window was closed; --help, -h or --version; a usage error (shown in a message box and\n"
        "     printed to standard error); or the sockets layer could not be started (after its message)\n";
  } else {
    text +=
        "  0  stopped by SIGINT, SIGTERM or SIGHUP, or --help or --version\n"
        "  1  the relay run ended by itself (host not found, local port in use)\n"
        "  2  a usage error (what is wrong, then the usage) or a field error\n";
  }
  // The window's help lists its settings files before the files both programs write.
  text += "\nFiles:\n";
  if (window) {
    text +=
        "  ~/.config/Fenwold/Tapline.conf   the saved settings (window, parameters, log view)\n"
        "  /etc/xdg/Fenwold/Tapline.conf    InstallDir: where to look for the help page first\n";
  }
  // Each file line gets a suffix naming where the window also sets it (" or in the window" or " or
  // in Connection Options") only when `window` is set. The command-line help ends each line at its
  // option.
  text +=
      "  <log file>                       as named with -file" + std::string(window ? " or in the window" : "") +
      "\n"
      "  $XDG_DATA_HOME/Tapline/          Tapline's own certificate for -tls-listen (localhost-certificate.pem)\n"
      "                                   and its key (localhost-key.pem, mode 0600); ~/.local/share/Tapline\n"
      "                                   without XDG_DATA_HOME\n"
      "  <capture file>                   as named with -pcap" + std::string(window ? " or in Connection Options" : "") +
      "\n"
      "  <folder>/<n>-<from>-to-<to>.bin  one direction of connection <n>, as named with -split" +
      std::string(window ? " or in Connection Options" : "") +
      "\n"
      "  <JSON file>                      as named with -json" + std::string(window ? " or in Connection Options" : "") +
      "\n"
      "  <HAR file>                       as named with -har" + std::string(window ? " or in Connection Options" : "") +
      "\n"
      "  A new log, capture or export file is readable by you alone (mode 0600): it holds what was said\n"
      "  (with -tls-listen, decrypted). A file that exists keeps its mode.\n"
      "\nSee " + program + "(1).\n";
  return text;
}

std::string VersionText(bool window, const std::string& version) {
  return std::string(window ? "tapline " : "tapline-cli ") + version + "\nCopyright Fenwold.\n";
}

}  // namespace tapline::engine
