"""kestrunectl's man page and bash completion against its --help: every
subcommand and option that --help lists is described in kestrunectl(1) and
offered by the completion, and neither names an option --help lacks.

Arguments: the kestrunectl executable, the man page, the completion script.
"""

import re
import subprocess
import sys


def help_text(ctl, *command):
    done = subprocess.run([ctl] + list(command) + ["--help"], capture_output=True, text=True, check=True)
    return done.stdout


def options(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


def main():
    ctl, man_path, completion_path = sys.argv[1:4]
    with open(man_path) as man_file:
        man = man_file.read().replace("\\-", "-")
    with open(completion_path) as completion_file:
        completion = completion_file.read()

    top = help_text(ctl)
    commands = re.findall(r"^  ([a-z]+) {2,}", top.split("Subcommands:", 1)[1], re.M)
    problems = []
    if sorted(commands) != ["down", "list", "show", "showconf", "up"]:
        problems.append("unexpected subcommands in --help: %s" % commands)
    helped = options(top)
    for command in commands:
        if not re.search(r"^\.(TP\n\.B|B|BR|BI) %s\b" % command, man, re.M):
            problems.append("the man page has no entry for %s" % command)
        if command not in completion.split("commands=", 1)[1].split("\n", 1)[0]:
            problems.append("the completion does not offer %s" % command)
        own = options(help_text(ctl, command))
        helped |= own
        offered = set(re.findall(r"--[a-z-]+", completion.split("    %s)" % command, 1)[1].split(";;", 1)[0]))
        for option in own - {"--help"} - offered:
            problems.append("the completion of %s does not offer %s" % (command, option))
    for option in sorted(helped - {"--help", "--version"}):
        if not re.search(r"^\.(TP\n)?\.(B|BI|BR) %s\b" % re.escape(option), man, re.M):
            problems.append("the man page does not describe %s" % option)
    for option in sorted(options(man) - helped):
        problems.append("the man page names %s, which --help does not know" % option)
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
