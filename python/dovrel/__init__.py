"""The dovrel binary that pip installed with this module, its answers and
its protocol as data, the relay that makes its replies lag, stream, stall or
break, and a session for a driver's tests.

dovrel is a scripted stand-in for an incident-analysis assistant console;
spawn the path that binary_path() returns, and compare what your driver cut
out of its replies with answers.latency and answers.cpu, or what it read
after a line with reply_for(line); kind_of(line) names the kind of reply
and so its ending in protocol.endings, and parse_attribution(reply) cuts the
attribution out of an analysis reply. To test the driver against slow, sliced
or broken replies, spawn relay_command(...) instead, and read back with
read_journal() the lines it sent; write_recording() writes replies dovrel
never gives, for the relay to replay. Session (and the pytest fixture
dovrel_session) is a reference driver: it sends the lines and checks a
console's every reply against reply_for().
The version, the answers and the protocol's texts and tables are read from
protocol.json beside this file, which release/pack_pip.py cut from the
binary's own output and the protocol page.
"""

# The module's annotations are _data's, so that typing.get_type_hints(dovrel)
# gives the public constants' types.
from ._data import (Answer, Answers, Attribution, AttributionSignal, Protocol,  # noqa: F401
                    __annotations__, __version__, answers, binary_path, kind_of, parse_attribution,
                    protocol, reply_for)
from .relay import (EndRecord, ErrRecord, FaultRecord, LineRecord, LongLineRecord, MismatchRecord,
                    OutRecord, Record, ReplyRecord, StartRecord, UnnumberedRecord, read_journal,
                    relay_command, relay_path, write_recording)
from .session import Reply, ReplyError, Session

__all__ = ["Answer", "Answers", "Attribution", "AttributionSignal", "EndRecord", "FaultRecord",
           "LineRecord", "LongLineRecord", "Protocol", "Record", "Reply", "ReplyError", "ReplyRecord",
           "Session", "StartRecord", "UnnumberedRecord", "answers", "binary_path", "kind_of",
           "parse_attribution", "protocol", "read_journal", "relay_command", "relay_path", "reply_for",
           "__version__"]
# The relay's recordings.
__all__ += ["ErrRecord", "MismatchRecord", "OutRecord", "write_recording"]
