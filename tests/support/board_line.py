"""The board's line framing in Python, for the guest checks and the benchmarks:
CRC-16/MODBUS, and a command line as the board takes it (and a line as it
sends one): LF, text, the CRC as four upper-case hex digits, CR."""


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(text: str) -> bytes:
    """A command line as the board takes it."""
    t = text.encode()
    return b"\n" + t + b"%04X" % crc16(t) + b"\r"


def reply(text: str) -> bytes:
    """A line as the board sends it (the same framing)."""
    return frame(text)
