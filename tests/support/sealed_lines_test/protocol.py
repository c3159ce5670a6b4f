"""What goes between the two programs, stated apart from the programs' own
headers: the sizes of what each sends and takes, and the times that keep a
ciphertext and its tag in receives of their own. The texts that go on the
wire (the replies, the exit message) are in texts."""

RECEIVE_SIZE = 2048  # the most one receive of the server takes: one message
LINE_SIZE = 1023  # the most the client reads as one line, and receives as one reply
TAG_SIZE = 16  # the GCM tag, the client's second message of each line
READ_ON_SILENCE = 0.1  # how long the server reads on after the last byte that came, in seconds
TAG_PATIENCE = 30.0  # how long the server waits for a tag after a tail in its place, in seconds
TAG_GAP = 0.2  # the client's least wait from a ciphertext's acknowledgement to its tag, in seconds

assert TAG_GAP > READ_ON_SILENCE
