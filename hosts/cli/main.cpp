// qvt: inspect QVT image files and convert them to TIFF and PNG.
//
//   qvt info [--json] FILE...
//   qvt convert FILE... -o OUT [--format tiff|png] [--compression ...] [--tiff-flavor ome|imagej|plain]
//               [--planes LIST]
//               [--scale MIN,MAX] [--force] [-j N] [--quiet]
//   qvt --version | --help | COMMAND --help
#include <CLI/CLI.hpp>

#include <signal.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#if defined(QVT_CLI_CONVERT)
#include "convert_command.h"
#else
#include "convert_unavailable.h"
#endif
#include "exit_status.h"
#include "failure_report.h"
#include "info_command.h"
#include "qvt_version.h"
#include "subcommand.h"

namespace {

using namespace qvt::cli;

const char kDescription[] =
    "qvt reads QVT image files (a 256-byte header, 16-bit or float32 pixels stored raw, packed or\n"
    "zlib-compressed, and tagged attribute blocks) and shows what they hold or converts them.\n";

const char kFooter[] =
    "\nCOMMANDS\n"
    "  info      Prints the header and the attributes of each FILE: what readqvk's structure\n"
    "            holds apart from the pixels (Source, IsFloat, IType, Grid, Nx, Ny, Nz, Nf,\n"
    "            ScaleX/Y/I, UnitX/Y/I, LabelX/Y/I, Date, Time, Attributes, newest first), with\n"
    "            the Encoding (raw, packed, zlib) and the number of Planes (Nz * Nf).  No pixel\n"
    "            buffer is made (raw and zlib pixel data are passed over, packed data is decoded\n"
    "            a line at a time to find the blocks after it).  --json prints a JSON array\n"
    "            of one object per file read, whatever the number of files.\n"
    "            Bytes that are not UTF-8 are shown as \\xHH, a backslash as \\\\.  Scales are\n"
    "            the shortest decimal that reads back as the same float32 (0.05); in JSON a\n"
    "            NaN or infinite one is the string \"NaN\", \"Infinity\" or \"-Infinity\".\n"
#if defined(QVT_CLI_CONVERT)
    "  convert   Writes each FILE as one multi-page TIFF (uint16 or float32, one page Nx wide\n"
    "            and Ny high per plane, in file order) or as 16-bit greyscale PNG, one file per\n"
    "            plane (NAME_p0001.png, ... when there are several).  Every output is written\n"
#if defined(_WIN32)
    "            as a hidden .NAME.XXXXXXXX in its folder, marked for deletion until it is\n"
    "            complete and renamed, so that Ctrl-C, Ctrl-Break, closing the console, or\n"
    "            the process being ended from outside leaves nothing (Ctrl-C and the others\n"
    "            end it with status 130).  --force replaces no read-only file.\n"
    "            The pages of a PNG set are renamed one at a time, under a lock of their\n"
    "            folder, the first page last: a crash in the middle of a set's\n"
#else
    "            as an unnamed file in its folder and given its name when complete, so that\n"
    "            even SIGKILL leaves nothing; where the file system cannot, it is written as\n"
    "            .NAME.XXXXXX and renamed, and only a SIGKILL can leave that file behind.\n"
    "            The pages of a PNG set are renamed one at a time, under a lock of their\n"
    "            folder, the first page last: SIGKILL (or a crash) in the middle of a set's\n"
#endif
    "            commit can leave some of its pages, but NAME_p0001.png is there only when\n"
    "            the set is whole.  --force replaces the whole set: an older set's pages\n"
    "            past the new set's last (up to the first one missing), or its one page, go.\n"
    "            Each page is written as its plane is decoded, so that a file holds two\n"
    "            planes in memory (the reader's, and a copy its pages are written from\n"
    "            while the next is decoded), and with --planes out of file order the\n"
    "            planes named again later.  What all the files converted at once (-j)\n"
#if defined(_WIN32)
    "            hold shares the memory available when the run begins (the available\n"
    "            physical memory of GlobalMemoryStatusEx): a\n"
#else
    "            hold shares the memory available when the run begins (MemAvailable): a\n"
#endif
    "            file whose planes do not fit in what is left waits for the others to\n"
    "            finish, and one whose planes need more than all of it fails with code 5.\n"
    "            A file found faulty after some of its pages were written leaves no output.\n"
    "\nTIFF FLAVOURS (convert --tiff-flavor)\n"
    "  ome       OME-TIFF (the default): OME-XML 2016-06 on the first page, SizeZ = Nz and\n"
    "            SizeT = Nf, PhysicalSizeX/Y where X and Y are lengths (Z where the file's\n"
    "            _SCALE_Z pair is one), TimeIncrement where _SCALE_F is a time, a Plane per page\n"
    "            with its position and time, AcquisitionDate from Date and Time, and every\n"
    "            field and pair (texts escaped as info shows them) as a MapAnnotation.\n"
    "  imagej    an ImageJ hyperstack: slices = Nz, frames = Nf, the unit, pixel size and\n"
    "            origin of X (Y and Z in its unit), the frame interval, and for 16-bit pixels\n"
    "            where ScaleI is not the identity its straight line value = c0 + c1 * pixel\n"
    "            with its unit (ImageJ calibrates no float image).  ImageJ reads no BigTIFF.\n"
    "  plain     the fields and pairs as the JSON of info --json, and the pages' planes.\n"
    "  Axes: x = offset + factor * i for pixel i from 0 (ScaleX; y the same with ScaleY),\n"
    "  value = offset + factor * pixel (ScaleI); the file's plane k (from 0) holds z = k mod Nz\n"
    "  and frame k div Nz: z fastest.  Pages that are not whole frames with their z in order\n"
    "  (--planes 3,1) are told as SizeZ = 1 (slices = 1) and one T (frame) per page.\n"
#endif
    "\nEXIT STATUS\n"
    "  0   success\n"
#if defined(_WIN32)
    "  1   a file cannot be opened, or is not a regular file (a folder, a named pipe, a device\n"
    "      such as NUL)\n"
#else
    "  1   a file cannot be opened, or is not a regular file (a folder, a FIFO, a device)\n"
#endif
    "  2   invalid header\n"
    "  3   not supported (reserved word, pack mode or image type)\n"
    "  4   invalid data (pixel data missing, short or malformed), or a file that changed while it\n"
    "      was read\n"
    "  5   no memory (a plane is larger than the machine's memory, or the planes a file\n"
    "      holds than the memory available to the run, or an output's memory cannot be\n"
    "      had), or a bad compressed stream\n"
    "  64  bad usage, a plane the file does not have, float pixels to PNG without --scale\n"
    "  73  an output cannot be created, or exists and --force is not given\n"
    "  74  write error (a full disk, a file size limit)\n"
    "  With several files every file is tried; the status is that of the first file that\n"
    "  failed, and each failure is one line on standard error: qvt: FILE: message (code N).\n"
    "\nEXAMPLES\n"
    "  qvt info scan.qvt\n"
    "  qvt info --json *.qvt > headers.json\n"
#if defined(QVT_CLI_CONVERT)
    "  qvt convert scan.qvt -o scan.tif --compression deflate\n"
    "  qvt convert scan.qvt -o scan_ij.tif --tiff-flavor imagej\n"
    "  qvt convert run/*.qvt -o tiffs/ -j 8\n"
    "  qvt convert stack.qvt -o stack.png --planes 1,3-5\n"
#endif
    ;

// True when `argument` names an option of `app` or of one of its
// subcommands ("--json", "--planes=1", "-o", "-ofile", "-j4").
bool namesAnOption(const CLI::App& app, const std::string& argument) {
    const bool isLong = argument.compare(0, 2, "--") == 0;
    const std::string name = isLong ? argument.substr(2, argument.find('=') - 2) : argument.substr(1, 1);
    std::vector<const CLI::App*> apps{&app};
    for (const CLI::App* command : app.get_subcommands({})) apps.push_back(command);
    for (const CLI::App* each : apps)
        for (const CLI::Option* option : each->get_options()) {
            const std::vector<std::string>& names = isLong ? option->get_lnames() : option->get_snames();
            if (std::find(names.begin(), names.end(), name) != names.end()) return true;
        }
    return false;
}

// The first argument before "--" that starts with a dash and names no option:
// most often a file whose name starts with one, which CLI11 would take for an
// unknown option and then report as a missing FILE.
std::string unknownDashArgument(const CLI::App& app, int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--") break;
        if (argument.size() > 1 && argument[0] == '-' && !namesAnOption(app, argument)) return argument;
    }
    return "";
}

int runQvt(int argc, char** argv) {
    CLI::App app{kDescription, "qvt"};
    // Set before the subcommands are added, which take it from the app.
    app.footer(kFooter);
    app.set_version_flag("--version",
                         std::string("qvt ") + QVT_VERSION_TEXT + "\noutput formats: " + QVT_OUTPUT_FORMATS_TEXT);
    app.require_subcommand(1);
#if defined(QVT_CLI_CONVERT)
    const Subcommand subcommands[] = {setupInfo(app), setupConvert(app)};
#else
    const Subcommand subcommands[] = {setupInfo(app), setupConvertUnavailable(app)};
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        const std::string unknown = failure.get_exit_code() != 0 ? unknownDashArgument(app, argc, argv) : "";
        if (!unknown.empty()) {
            reportFailure(unknown,
                          "no option of this name; a file whose name starts with a dash goes after -- "
                          "(qvt info -- " +
                              unknown + ")",
                          kExitUsage);
            return kExitUsage;
        }
        const int code = app.exit(failure);
        return code == 0 ? kExitOk : kExitUsage;
    }
    for (const Subcommand& subcommand : subcommands)
        if (subcommand.command->parsed()) return subcommand.run();
    return kExitUsage;  // require_subcommand leaves no other way
}

#if defined(_WIN32)

// Windows hands a program its command line in UTF-16; the char** of main is
// in the ANSI code page, where "µ", "ü" or "日本" in a file name are lost.
// Every argument goes on as UTF-8, which the reader opens by, and what qvt
// prints is UTF-8 too (the console is told so while qvt runs).
std::vector<std::string> utf8Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int k = 0; k < count; ++k) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, '\0');
        if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, &argument[0], bytes, nullptr, nullptr);
        argument.resize(argument.size() - 1);
        arguments.push_back(argument);
    }
    LocalFree(wide);
    return arguments;
}

}  // namespace

int main(int, char**) {
    std::vector<std::string> arguments = utf8Arguments();
    if (arguments.empty()) arguments.push_back("qvt");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const UINT consolePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    const int status = runQvt(static_cast<int>(arguments.size()), argv.data());
    if (consolePage != 0) SetConsoleOutputCP(consolePage);
    return status;
}

#else

// Descriptors 0 to 2 that come closed are taken by /dev/null before qvt
// makes any pipe or file: else the first ones made (the signal watcher's)
// would take them, and the first line written to standard error would go
// into the watcher's pipe and end it.  Read only, so that a write to
// standard output or error fails as on a closed descriptor (EBADF).
void occupyStandardDescriptors() {
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    occupyStandardDescriptors();
    // A write past a file size limit then fails with EFBIG, reported as a
    // write error, instead of ending the process with no word.
    signal(SIGXFSZ, SIG_IGN);
    // A closed standard output (qvt ... | head -1) then fails the write with
    // EPIPE, reported as a write error, and every output is still finished
    // or removed, instead of the process ending mid-write.
    signal(SIGPIPE, SIG_IGN);
    return runQvt(argc, argv);
}

#endif
