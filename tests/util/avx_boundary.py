"""Checks that no AVX instruction can run before the processor check refuses a processor without AVX.

    avx_boundary.py --plain OBJECT... --avx OBJECT...

--plain: objects built without -mavx (module entry, SDK construction, util/ and the rest): no VEX or EVEX encoded
instruction, except in kernels compiled for a target chosen at run time, which say so in their name (dotFloatAvx2). --avx: objects built with -mavx: their static initialisers (run when the library is
loaded, before anything else) hold none either.
"""
import re
import subprocess
import sys

# Mnemonics starting with "v" that are not vector instructions (virtualisation and segment checks).
NOT_VECTOR = re.compile(r"^v(err|erw|mcall|mlaunch|mresume|mxoff|mxon|mread|mwrite|mptrld|mptrst|mclear|mfunc|mrun|"
                        r"mload|msave|mmcall)\b")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def vector_instructions(path):
    """(function, instruction) of every VEX/EVEX encoded instruction in the object."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], check=True, capture_output=True,
                             text=True).stdout
    function, found = "?", []
    for line in listing.splitlines():
        if m := FUNCTION.match(line):
            function = m.group(1)
        elif m := INSTRUCTION.match(line):
            mnemonic, operands = m.groups()
            if (mnemonic.startswith("v") and not NOT_VECTOR.match(mnemonic)) or re.search(r"%[yz]mm", operands):
                found.append((function, f"{mnemonic} {operands}".strip()))
    return found


def main(argv):
    plain, avx, target = [], [], None
    for arg in argv:
        if arg in ("--plain", "--avx"):
            target = plain if arg == "--plain" else avx
        elif target is None:
            sys.exit("objects must follow --plain or --avx")
        elif not arg.endswith(".gch"):  # a precompiled header is no object to disassemble
            target.append(arg)
    if not plain or not avx:
        sys.exit("nothing to check: both --plain and --avx objects are needed")
    faults = []
    for path in plain:
        # Kernels compiled for a target chosen at run time (target attribute) name it: dotFloatAvx2, avx2::...
        faults += [f"{path}: {fn}: {insn}" for fn, insn in vector_instructions(path)
                   if not re.search("avx", fn, re.IGNORECASE)][:3]
    for path in avx:
        faults += [f"{path}: {fn}: {insn}" for fn, insn in vector_instructions(path)
                   if fn.startswith("_GLOBAL__sub_I")][:3]
    for fault in faults:
        print(fault)
    print(f"checked {len(plain)} plain and {len(avx)} AVX objects: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
