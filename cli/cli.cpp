/*
 * Turns a command line into the run of one subcommand and an exit status. runCli() answers the
 * version and help words itself, then looks the first argument up by name in cliCommands(), has
 * setUpParser() build a parser from that entry and hands the parsed options to the entry's run
 * function. A request for help or an error in parsing ends here, before run is called. Help that
 * was asked for goes to stdout, while the text for a missing or unknown command goes to stderr.
 */
#include "cli/cli.h"

#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "core/app_identity.h"

#include <cstdio>

// One entry each for the family commands, defined in <family>_command.cpp. Only
// the front end knows the whole list.
CliCommand infoCommand();
CliCommand couplerCommand();
CliCommand moduleCommand();
CliCommand ethercatCommand();
CliCommand canopenCommand();
CliCommand signCommand();
CliCommand batchCommand();
CliCommand historyCommand();

const QList<CliCommand> &cliCommands()
{
    // Built on the first call, not at program start: the command functions read option objects at
    // file scope in other files, and C++ sets no order for constructing those across files.
    static const QList<CliCommand> commands{
        infoCommand(), couplerCommand(), moduleCommand(), canopenCommand(), ethercatCommand(), batchCommand(),
        historyCommand(), signCommand(),
    };
    return commands;
}

void setUpParser(const CliCommand &command, QCommandLineParser &parser)
{
    parser.setApplicationDescription(QLatin1String(command.summary));
    // Makes "-package" mean the same as "--package"; by default the parser would read it as a row
    // of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help.")));
    parser.addOptions(command.options());
    // An empty string means the command takes no positional arguments; runCli() uses the same test
    // to refuse them.
    if (*command.arguments)
        parser.addPositionalArgument(QLatin1String(command.arguments), QString());
}

namespace {

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString overview()
{
    QString text = QStringLiteral("Usage: fenlowe-cli COMMAND [OPTIONS]\n"
                                  "Firmware updates for the remote-IO devices, from a terminal.\n\nCommands:\n");
    // The negative width pads the name on the right to eight columns, so "cop" gets five spaces
    // and the summaries line up. A longer name would push its summary out of line.
    for (const CliCommand &command : cliCommands())
        text += QStringLiteral("  %1  %2\n").arg(QLatin1String(command.name), -8).arg(QLatin1String(command.summary));
    text += QStringLiteral("\n'fenlowe-cli COMMAND --help' describes a command. --version prints the version.\n");
    return text;
}

} // namespace

int runCli(const QStringList &arguments)
{
    // value() gives an empty string when there is no such argument, which the end of the function
    // treats as a call without a command.
    const QString first = arguments.value(1);
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        print(stdout, QStringLiteral("fenlowe-cli %1\n").arg(QLatin1String(app_identity::version)));
        return cli_exit::kSuccess;
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        print(stdout, overview());
        return cli_exit::kSuccess;
    }
    for (const CliCommand &command : cliCommands()) {
        if (first != QLatin1String(command.name))
            continue;
        QCommandLineParser parser;
        setUpParser(command, parser);
        // The program name in the usage line reads "fenlowe-cli COMMAND".
        QStringList rest = arguments.mid(1);
        // The parser skips the first entry as the program name. Putting the command there keeps it
        // from being counted as a positional argument.
        rest[0] = QStringLiteral("fenlowe-cli ") + first;
        // parse() reports an error through its return value, where process() would print it and
        // end the program by itself.
        if (!parser.parse(rest))
            return usageError(command.name, parser.errorText());
        if (parser.isSet(QStringLiteral("help"))) {
            // The parser names the program by its path; the usage line names the command.
            QString text = parser.helpText();
            const int end = text.indexOf(QLatin1String(" [options]"));
            // 7 is the length of "Usage: ", so only the program's path up to " [options]" is
            // replaced: "Usage: /usr/bin/fenlowe-cli [options]" becomes "Usage: fenlowe-cli cop
            // [options]". Text of another form is left as it is.
            if (text.startsWith(QLatin1String("Usage: ")) && end > 0)
                text.replace(7, end - 7, QStringLiteral("fenlowe-cli ") + first);
            print(stdout, text);
            return cli_exit::kSuccess;
        }
        // Comes after the help test, so --help still works next to a stray argument.
        if (!*command.arguments && !parser.positionalArguments().isEmpty())
            return usageError(command.name, QStringLiteral("unexpected argument '%1'")
                                                .arg(parser.positionalArguments().first()));
        return command.run(parser);
    }
    if (first.isEmpty()) {
        print(stderr, overview());
        return cli_exit::kUsage;
    }
    print(stderr, QStringLiteral("fenlowe-cli: unknown command '%1' (see 'fenlowe-cli --help')\n").arg(first));
    return cli_exit::kUsage;
}
