"""What every part of the reader shares while it reads one line: its budget of steps, what it
noticed, and the variables the line has given literal values."""

# What a line may cost, in pieces read (a word, a quote, an operator, a here-document, a
# substitution, a command seen through a wrapper) whatever their size. A line needing more
# is unreadable: the shim fails open after a few seconds, so a decision that is slow is no
# decision, and a line of this many pieces is generated rather than typed. Spent in full it
# costs about a tenth of a second.
MAX_STEPS = 64000
# Substitutions inside substitutions, and shells inside shells; far beyond real use.
MAX_NESTING = 32

# What the reader notes about a line besides its commands.
FORK_BOMB = "fork bomb"  # a function that runs more than one copy of itself at a time
HIDDEN_COMMAND = "hidden command"  # a command word whose text is not in the line
# ... given what a destructive command is given: a recursive flag and a path, or a device
HIDDEN_DESTRUCTIVE = "hidden destructive command"
# ... in a line that decodes text (base64 -d, xxd -r, ...): a command kept from being read
DECODED_COMMAND = "decoded command"
NOTES = (FORK_BOMB, HIDDEN_COMMAND, HIDDEN_DESTRUCTIVE, DECODED_COMMAND)


class Unreadable(Exception):
    """Raised deep inside the reader; the public functions turn it into a problem text."""


class Context:
    __slots__ = ("left", "notes", "variables", "later", "positional", "functions")

    def __init__(self, steps=MAX_STEPS):
        self.left = steps
        self.notes = set()
        # NAME -> its value when the line assigned it literal text, None once it assigned it
        # something else (a substitution, another variable).
        self.variables = {}
        # Literal text the shell or another program runs as a line later (a trap, PS4, a
        # prompt expansion, a git alias): read once the line that holds it is read.
        self.later = []
        # The positional parameters while they are known ($0 first), else None.
        self.positional = None
        # Function name -> which positional parameter its body runs as a command (0: "$@").
        self.functions = {}

    def spend(self, steps=1):
        self.left -= steps
        if self.left < 0:
            raise Unreadable("too many pieces to read in time (more than %d)" % MAX_STEPS)

    def reread(self, text):
        """Text read a second time (a backquoted script, a script given to a shell) costs
        steps by its size, so that nesting cannot multiply the work unnoticed."""
        self.spend(1 + len(text) // 256)


def deeper(depth):
    if depth >= MAX_NESTING:
        raise Unreadable("nested too deeply")
    return depth + 1
