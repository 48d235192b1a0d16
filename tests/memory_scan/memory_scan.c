// The memory scanner of the memory_scan test, preloaded into the program
// (LD_PRELOAD). When the process ends it reads every readable mapping of the
// process and looks for every 8-byte piece of the markers the test gave it
// (the run's note text, password and deletion token), then writes what it
// found to a report file.
//
// Configuration, from the environment:
//   QUILLVAULT_SCAN_REPORT      path of the report; without it the scanner does nothing
//   QUILLVAULT_SCAN_MARKERS     entries NAME=VALUE separated by "\n"
//   QUILLVAULT_SCAN_LATE_FD     a descriptor to read more entries from when the process
//                               ends (a generated password is known only from the
//                               program's output): standard input, output and error
//                               are moved to /dev/null first, so that the test sees
//                               the end of the output, and the entries are read to EOF
//   QUILLVAULT_SCAN_NONDUMPABLE "1": the process makes itself non-dumpable at start
//
// Two entry names are controls: "heap-control" is copied into a malloc'd
// block at start and kept alive (it must be found: the heap is scanned);
// "stack-control" is copied into the frame of the function that starts the
// scan, on the stack of the thread that ends the process (it must be found:
// that stack is scanned). Any marker the program never received, such as one
// that is only in the environment, must not be found.
//
// The scan runs on a stack of its own, inside its workspace: below the frame
// that starts it, the thread's stack holds what the program's returned calls
// left there, and the scan's own calls would overwrite it before reading it.
// Only that frame and the switch's (a few hundred bytes) are written there.
//
// The environment strings are the only memory left out: they hold the
// markers themselves. The scanner never copies a marker's bytes: its piece
// table holds the pieces multiplied by an odd constant, and everything it
// builds (the table, the late entries, the copy of /proc/self/maps, the
// buffer the mappings are read into, the report) lives in one mapping of its
// own that the scan skips. Memory is read with process_vm_readv on the
// process itself, page by page where a page cannot be read, which works when
// the process is non-dumpable, for root and for any other user. Nothing is
// allocated once the scan has started.
//
// The report, one line each, fields separated by tabs:
//   scan     trigger (atexit, _exit or _Exit)
//   copy     name, perms, mapping (its path, [heap], [stack] or "anon" with what
//            it probably is; "(argv)" inside the argument strings), mapping start,
//            offset in the mapping, the piece the copy starts with, up to 16 bytes
//            before and 48 bytes from it (escaped); one line per copy, at most 64
//            per marker
//   marker   name, length, matching pieces, copies
//   summary  mappings scanned, bytes scanned, bytes unreadable
//   error    what went wrong (the scan is then not to be trusted)
//   done
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

extern int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);

enum {
  PIECE = 8,
  MAX_MARKERS = 64,
  NAME_CAPACITY = 64,
  // Small, as the stack control lies on the thread's stack that is examined.
  CONTROL_CAPACITY = 64,
  TABLE_BITS = 15,
  TABLE_SIZE = 1 << TABLE_BITS,
  MAX_PIECES = TABLE_SIZE / 2,
  LATE_CAPACITY = 64 * 1024,
  MAPS_CAPACITY = 1024 * 1024,
  CHUNK = 1024 * 1024,
  PAGE = 4096,
  REPORT_CAPACITY = 256 * 1024,
  SCAN_STACK = 256 * 1024,
  COPY_LINES_PER_MARKER = 64,
  CONTEXT_BEFORE = 16,
  CONTEXT_FROM = 48,
};

// A bijection of 8-byte values: the table and the filter hold only its
// results, never a marker's bytes.
static const uint64_t MIX = 0x9E3779B97F4A7C15ULL;

struct Marker {
  char name[NAME_CAPACITY];
  size_t length;
  unsigned long long pieces_found;
  unsigned long long copies;
  unsigned long long copy_lines;
  uintptr_t last_address;  // where the last piece was found, to join one copy's pieces
  size_t last_piece;
};

struct Entry {
  uint64_t key;
  uint32_t marker;
  uint32_t piece;
  uint32_t used;
};

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  const char* perms;
  const char* name;
  size_t name_length;
  const char* kind;  // for an anonymous mapping: what it probably is
};

struct Workspace {
  struct Marker markers[MAX_MARKERS];
  size_t marker_count;
  size_t piece_count;
  uint64_t filter[65536 / 64];
  struct Entry table[TABLE_SIZE];
  unsigned char stack_control[CONTROL_CAPACITY];
  size_t stack_control_length;
  char report_path[4096];
  char late[LATE_CAPACITY];
  char maps[MAPS_CAPACITY];
  unsigned char chunk[CHUNK];
  char report[REPORT_CAPACITY];
  size_t report_length;
  int report_fd;
  int errors;
  unsigned long long mappings_scanned;
  unsigned long long bytes_scanned;
  unsigned long long bytes_unreadable;
  // The scan's own stack, and the contexts that it is entered and left with.
  _Alignas(64) unsigned char scan_stack[SCAN_STACK];
  ucontext_t caller;
  ucontext_t scanner;
  const char* trigger;
  unsigned char* caller_stack_control;  // in the frame of scan_once
  int on_own_stack;
};

static struct Workspace* workspace;
static size_t workspace_size;
static void* volatile heap_control;
static uintptr_t environment_start, environment_end;
static uintptr_t arguments_start, arguments_end;
static int late_fd = -1;
static int scanned;
static const char* startup_error;

// --- the report -----------------------------------------------------------

static void report_flush(void) {
  struct Workspace* w = workspace;
  size_t done = 0;
  while (done < w->report_length && w->report_fd >= 0) {
    const ssize_t written = write(w->report_fd, w->report + done, w->report_length - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    done += (size_t)written;
  }
  w->report_length = 0;
}

static void report_bytes(const char* bytes, size_t length) {
  struct Workspace* w = workspace;
  while (length > 0) {
    if (w->report_length == REPORT_CAPACITY) {
      report_flush();
    }
    size_t room = REPORT_CAPACITY - w->report_length;
    const size_t part = length < room ? length : room;
    memcpy(w->report + w->report_length, bytes, part);
    w->report_length += part;
    bytes += part;
    length -= part;
  }
}

static void report_text(const char* text) {
  report_bytes(text, strlen(text));
}

static void report_decimal(unsigned long long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  report_bytes(digits + at, sizeof digits - at);
}

static void report_hex(unsigned long long value) {
  static const char hex[] = "0123456789abcdef";
  char digits[18];
  size_t at = sizeof digits;
  do {
    digits[--at] = hex[value & 15];
    value >>= 4;
  } while (value != 0);
  digits[--at] = 'x';
  digits[--at] = '0';
  report_bytes(digits + at, sizeof digits - at);
}

// Printable ASCII as it is, everything else (and the backslash) as \xNN.
static void report_escaped(const unsigned char* bytes, size_t length) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      report_bytes((const char*)&byte, 1);
    } else {
      const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
      report_bytes(escaped, sizeof escaped);
    }
  }
}

static void report_error(const char* what) {
  workspace->errors++;
  report_text("error\t");
  report_text(what);
  report_text("\n");
}

// --- reading the environment and the markers ------------------------------

// The environment and the markers are read one byte at a time through
// volatile loads, never with the C library's string functions: those load 16
// to 64 bytes at once into vector registers, which keep them after the call.
// A thread that the program starts later inherits the registers, and saving
// them on its stack (for a signal, or in the dynamic linker's lazy binding)
// would leave copies of the markers that the scan would blame on the program.

static size_t length_of(const char* text) {
  const volatile char* at = text;
  size_t length = 0;
  while (at[length] != '\0') {
    ++length;
  }
  return length;
}

static const char* find_byte(const char* text, size_t length, char byte) {
  const volatile char* at = text;
  for (size_t i = 0; i < length; ++i) {
    if (at[i] == byte) {
      return text + i;
    }
  }
  return NULL;
}

static void copy_bytes(void* target, const void* source, size_t length) {
  volatile unsigned char* to = target;
  const volatile unsigned char* from = source;
  for (size_t i = 0; i < length; ++i) {
    to[i] = from[i];
  }
}

// The value of the environment variable `name`, or NULL.
static const char* environment_value(char** envp, const char* name) {
  const size_t name_length = strlen(name);
  for (char** variable = envp; *variable != NULL; ++variable) {
    const volatile char* text = *variable;
    size_t i = 0;
    while (i < name_length && text[i] == name[i]) {
      ++i;
    }
    if (i == name_length && text[i] == '=') {
      return *variable + name_length + 1;
    }
  }
  return NULL;
}

// --- the markers ----------------------------------------------------------

static uint64_t piece_key(const char* bytes) {
  uint64_t value;
  memcpy(&value, bytes, sizeof value);
  return value * MIX;
}

static size_t slot_of(uint64_t key) {
  return (size_t)(key >> (64 - TABLE_BITS));
}

// Adds one NAME=VALUE entry: its name and the keys of its pieces.
static const char* add_marker(const char* entry, size_t length) {
  struct Workspace* w = workspace;
  const char* equals = find_byte(entry, length, '=');
  if (equals == NULL || equals == entry || (size_t)(equals - entry) >= NAME_CAPACITY) {
    return "a marker entry is not NAME=VALUE";
  }
  const size_t name_length = (size_t)(equals - entry);
  const char* value = equals + 1;
  const size_t value_length = length - name_length - 1;
  if (value_length < PIECE) {
    return "a marker is shorter than 8 bytes";
  }
  if (w->marker_count == MAX_MARKERS || w->piece_count + value_length > MAX_PIECES) {
    return "too many markers";
  }
  const uint32_t index = (uint32_t)w->marker_count++;
  struct Marker* marker = &w->markers[index];
  copy_bytes(marker->name, entry, name_length);
  marker->name[name_length] = '\0';
  marker->length = value_length;
  for (size_t piece = 0; piece + PIECE <= value_length; ++piece) {
    const uint64_t key = piece_key(value + piece);
    w->filter[key >> 54] |= 1ULL << ((key >> 48) & 63);
    size_t slot = slot_of(key);
    while (w->table[slot].used && w->table[slot].key != key) {
      slot = (slot + 1) & (TABLE_SIZE - 1);
    }
    if (!w->table[slot].used) {
      w->table[slot] = (struct Entry){key, index, (uint32_t)piece, 1};
      w->piece_count++;
    }
  }
  if (strcmp(marker->name, "heap-control") == 0) {
    void* copy = malloc(value_length);
    if (copy == NULL) {
      return "no memory for the heap control";
    }
    copy_bytes(copy, value, value_length);
    heap_control = copy;
  } else if (strcmp(marker->name, "stack-control") == 0) {
    if (value_length > CONTROL_CAPACITY) {
      return "the stack control is too long";
    }
    copy_bytes(w->stack_control, value, value_length);
    w->stack_control_length = value_length;
  }
  return NULL;
}

// Adds the "\n"-separated entries of `text`.
static const char* add_markers(const char* text, size_t length) {
  while (length > 0) {
    const char* newline = find_byte(text, length, '\n');
    const size_t entry_length = newline != NULL ? (size_t)(newline - text) : length;
    if (entry_length > 0) {
      const char* error = add_marker(text, entry_length);
      if (error != NULL) {
        return error;
      }
    }
    const size_t consumed = newline != NULL ? entry_length + 1 : entry_length;
    text += consumed;
    length -= consumed;
  }
  return NULL;
}

// --- scanning -------------------------------------------------------------

static void found(const struct Entry* entry, uintptr_t address, const struct Mapping* mapping,
                  const unsigned char* chunk, size_t chunk_length, size_t at) {
  struct Marker* marker = &workspace->markers[entry->marker];
  marker->pieces_found++;
  const int continues =
      address == marker->last_address + 1 && entry->piece == marker->last_piece + 1;
  marker->last_address = address;
  marker->last_piece = entry->piece;
  if (continues) {
    return;
  }
  marker->copies++;
  if (marker->copy_lines++ >= COPY_LINES_PER_MARKER) {
    return;
  }
  const size_t before = at < CONTEXT_BEFORE ? at : CONTEXT_BEFORE;
  const size_t from = chunk_length - at < CONTEXT_FROM ? chunk_length - at : CONTEXT_FROM;
  report_text("copy\t");
  report_text(marker->name);
  report_text("\t");
  report_bytes(mapping->perms, 4);
  report_text("\t");
  if (mapping->name_length > 0) {
    report_bytes(mapping->name, mapping->name_length);
  } else {
    report_text(mapping->kind);
  }
  if (address >= arguments_start && address < arguments_end) {
    report_text(" (argv)");
  }
  report_text("\t");
  report_hex(mapping->start);
  report_text("\t");
  report_hex(address - mapping->start);
  report_text("\t");
  report_decimal(entry->piece);
  report_text("\t");
  report_escaped(chunk + at - before, before);
  report_text("\t");
  report_escaped(chunk + at, from);
  report_text("\n");
}

static void scan_chunk(uintptr_t base, const unsigned char* chunk, size_t length,
                       const struct Mapping* mapping) {
  const struct Workspace* w = workspace;
  for (size_t at = 0; at + PIECE <= length; ++at) {
    uint64_t value;
    memcpy(&value, chunk + at, sizeof value);
    const uint64_t key = value * MIX;
    if (!((w->filter[key >> 54] >> ((key >> 48) & 63)) & 1)) {
      continue;
    }
    size_t slot = slot_of(key);
    while (w->table[slot].used) {
      if (w->table[slot].key == key) {
        found(&w->table[slot], base + at, mapping, chunk, length, at);
        break;
      }
      slot = (slot + 1) & (TABLE_SIZE - 1);
    }
  }
}

// Reads [address, address + length) of this process into `buffer`, one
// remote piece per page so that a page that cannot be read ends the read
// there. Returns the bytes read before the first unreadable page, 0 when the
// first page cannot be read.
static size_t read_own_memory(uintptr_t address, unsigned char* buffer, size_t length) {
  struct iovec remote[CHUNK / PAGE + 1];
  size_t count = 0;
  uintptr_t at = address;
  while (at < address + length) {
    uintptr_t page_end = (at | (PAGE - 1)) + 1;
    if (page_end > address + length) {
      page_end = address + length;
    }
    remote[count].iov_base = (void*)at;
    remote[count].iov_len = page_end - at;
    ++count;
    at = page_end;
  }
  struct iovec local = {buffer, length};
  for (;;) {
    const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, count, 0);
    if (got >= 0) {
      return (size_t)got;
    }
    if (errno != EINTR) {
      return 0;
    }
  }
}

static void scan_part(uintptr_t start, uintptr_t end, const struct Mapping* mapping) {
  struct Workspace* w = workspace;
  uintptr_t at = start;
  uintptr_t covered = start;  // the bytes before it are counted as scanned already
  while (at < end) {
    const size_t wanted = end - at < CHUNK ? end - at : CHUNK;
    const size_t got = read_own_memory(at, w->chunk, wanted);
    if (got == 0) {
      const uintptr_t next = (at | (PAGE - 1)) + 1;
      covered = next < end ? next : end;
      w->bytes_unreadable += covered - at;
      at = covered;
      continue;
    }
    scan_chunk(at, w->chunk, got, mapping);
    w->bytes_scanned += at + got - covered;
    covered = at + got;
    if (covered >= end) {
      break;
    }
    // The next read starts 7 bytes back, so that a piece across the two
    // reads is seen; every start position is looked at once.
    at = got >= PIECE ? covered - (PIECE - 1) : covered;
  }
}

// Scans a readable mapping, leaving out the environment strings and the
// scanner's own workspace.
static void scan_mapping(const struct Mapping* mapping) {
  uintptr_t excluded[2][2] = {
      {environment_start, environment_end},
      {(uintptr_t)workspace, (uintptr_t)workspace + workspace_size},
  };
  if (excluded[1][0] < excluded[0][0]) {
    const uintptr_t first[2] = {excluded[1][0], excluded[1][1]};
    excluded[1][0] = excluded[0][0];
    excluded[1][1] = excluded[0][1];
    excluded[0][0] = first[0];
    excluded[0][1] = first[1];
  }
  uintptr_t at = mapping->start;
  for (int i = 0; i < 2; ++i) {
    if (excluded[i][1] <= at || excluded[i][0] >= mapping->end) {
      continue;
    }
    if (excluded[i][0] > at) {
      scan_part(at, excluded[i][0], mapping);
    }
    at = excluded[i][1];
  }
  if (at < mapping->end) {
    scan_part(at, mapping->end, mapping);
  }
  workspace->mappings_scanned++;
}

static int is_name(const struct Mapping* mapping, const char* name) {
  const size_t length = strlen(name);
  return mapping->name_length >= length && memcmp(mapping->name, name, length) == 0;
}

static uintptr_t parse_hex(const char** cursor, const char* end) {
  uintptr_t value = 0;
  const char* at = *cursor;
  for (; at < end; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + (uintptr_t)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + (uintptr_t)(c - 'a' + 10);
    } else {
      break;
    }
  }
  *cursor = at;
  return value;
}

static const char* skip_field(const char* at, const char* end) {
  while (at < end && *at != ' ') {
    ++at;
  }
  while (at < end && *at == ' ') {
    ++at;
  }
  return at;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   name".
static int parse_mapping(const char* line, const char* end, struct Mapping* mapping) {
  const char* at = line;
  mapping->start = parse_hex(&at, end);
  if (at == end || *at != '-') {
    return 0;
  }
  ++at;
  mapping->end = parse_hex(&at, end);
  if (end - at < 6 || *at != ' ') {
    return 0;
  }
  mapping->perms = at + 1;
  at = skip_field(at + 1, end);  // perms
  at = skip_field(at, end);      // offset
  at = skip_field(at, end);      // device
  at = skip_field(at, end);      // inode
  mapping->name = at;
  mapping->name_length = (size_t)(end - at);
  return 1;
}

static size_t read_maps(void) {
  struct Workspace* w = workspace;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_error("cannot open /proc/self/maps");
    return 0;
  }
  size_t length = 0;
  for (;;) {
    if (length == MAPS_CAPACITY) {
      report_error("/proc/self/maps is larger than the scanner's buffer");
      close(fd);
      return 0;
    }
    const ssize_t got = read(fd, w->maps + length, MAPS_CAPACITY - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      report_error("cannot read /proc/self/maps");
      close(fd);
      return 0;
    }
    if (got == 0) {
      break;
    }
    length += (size_t)got;
  }
  close(fd);
  return length;
}

// What an anonymous mapping probably is, from how glibc lays out threads: a
// thread's stack sits right above its guard page (no access); a thread's
// malloc arena starts on a 64 MiB boundary.
static const char* anonymous_kind(const struct Mapping* mapping, uintptr_t previous_end,
                                  int previous_inaccessible) {
  const uintptr_t arena_alignment = (uintptr_t)64 * 1024 * 1024;
  if (mapping->start % arena_alignment == 0) {
    return "anon (thread malloc arena)";
  }
  if (previous_inaccessible && previous_end == mapping->start) {
    return "anon (thread stack)";
  }
  return "anon";
}

static void scan_all_mappings(void) {
  struct Workspace* w = workspace;
  const size_t length = read_maps();
  const char* at = w->maps;
  const char* end = w->maps + length;
  uintptr_t previous_end = 0;
  int previous_inaccessible = 0;
  while (at < end) {
    const char* newline = memchr(at, '\n', (size_t)(end - at));
    const char* line_end = newline != NULL ? newline : end;
    struct Mapping mapping;
    if (!parse_mapping(at, line_end, &mapping)) {
      report_error("a line of /proc/self/maps could not be read");
    } else {
      mapping.kind = anonymous_kind(&mapping, previous_end, previous_inaccessible);
      if (mapping.perms[0] == 'r' && !is_name(&mapping, "[vvar") &&
          !is_name(&mapping, "[vsyscall]") && !is_name(&mapping, "[vdso]")) {
        scan_mapping(&mapping);
      }
      previous_end = mapping.end;
      previous_inaccessible = memcmp(mapping.perms, "---", 3) == 0;
    }
    at = newline != NULL ? newline + 1 : end;
  }
}

// Moves standard input, output and error to /dev/null (the test then sees the
// end of the output) and reads the late entries to the end.
static void read_late_markers(void) {
  struct Workspace* w = workspace;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      dup2(null, fd);
    }
    close(null);
  }
  size_t length = 0;
  for (;;) {
    if (length == LATE_CAPACITY) {
      report_error("the late markers are larger than the scanner's buffer");
      break;
    }
    const ssize_t got = read(late_fd, w->late + length, LATE_CAPACITY - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    length += (size_t)got;
  }
  close(late_fd);
  const char* error = add_markers(w->late, length);
  if (error != NULL) {
    report_error(error);
  }
}

// The scan itself, on the scanner's own stack.
static void scan(void) {
  struct Workspace* w = workspace;
  if (late_fd >= 0 && strcmp(w->trigger, "atexit") == 0) {
    fflush(NULL);  // what stdio still holds goes out before the streams are closed
  }
  w->report_fd = open(w->report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  report_text("scan\t");
  report_text(w->trigger);
  report_text("\n");
  if (startup_error != NULL) {
    report_error(startup_error);
  }
  if (!w->on_own_stack) {
    report_error("cannot switch to the scanner's own stack");
  }
  if (late_fd >= 0) {
    read_late_markers();
  }
  // A stack control among the late entries is known only now: it is written
  // to the thread's stack, in the frame that started the scan.
  copy_bytes(w->caller_stack_control, w->stack_control, w->stack_control_length);

  scan_all_mappings();

  for (size_t i = 0; i < w->marker_count; ++i) {
    const struct Marker* marker = &w->markers[i];
    report_text("marker\t");
    report_text(marker->name);
    report_text("\t");
    report_decimal(marker->length);
    report_text("\t");
    report_decimal(marker->pieces_found);
    report_text("\t");
    report_decimal(marker->copies);
    report_text("\n");
  }
  report_text("summary\t");
  report_decimal(w->mappings_scanned);
  report_text("\t");
  report_decimal(w->bytes_scanned);
  report_text("\t");
  report_decimal(w->bytes_unreadable);
  report_text("\n");
  if (w->mappings_scanned == 0) {
    report_error("no mapping was scanned");
  }
  report_text("done\n");
  report_flush();
  if (w->report_fd >= 0) {
    close(w->report_fd);
  }
}

// Switches to the scanner's stack, scans, and comes back. Not inlined, so
// that its frame, which holds the stack control, and the switch's are all
// that the scanner adds to the thread's stack.
__attribute__((noinline)) static void scan_once(const char* trigger) {
  if (__atomic_exchange_n(&scanned, 1, __ATOMIC_SEQ_CST) != 0 || workspace == NULL) {
    return;
  }
  struct Workspace* w = workspace;
  w->trigger = trigger;
  // The stack control lives in this frame while the mappings are scanned.
  unsigned char stack_control[CONTROL_CAPACITY];
  w->caller_stack_control = stack_control;
  __asm__ volatile("" : : "r"(stack_control) : "memory");
  if (getcontext(&w->scanner) == 0) {
    w->scanner.uc_stack.ss_sp = w->scan_stack;
    w->scanner.uc_stack.ss_size = sizeof w->scan_stack;
    w->scanner.uc_link = &w->caller;
    makecontext(&w->scanner, scan, 0);
    w->on_own_stack = 1;
    if (swapcontext(&w->caller, &w->scanner) == 0) {
      explicit_bzero(stack_control, sizeof stack_control);
      return;
    }
  }
  // Without a stack of its own the scan overwrites what it looks for: it
  // runs all the same, and reports that it is not to be trusted.
  w->on_own_stack = 0;
  scan();
  explicit_bzero(stack_control, sizeof stack_control);
}

// --- start and end of the process -----------------------------------------

static void scan_at_exit(void* unused) {
  (void)unused;
  scan_once("atexit");
}

// The range [start, end) of a vector of strings, when they lie one after the
// other in memory (as the kernel places argv and the environment); 0 when not.
static int string_range(char** strings, size_t count, uintptr_t* start, uintptr_t* end) {
  uintptr_t low = UINTPTR_MAX, high = 0;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = length_of(strings[i]) + 1;
    const uintptr_t at = (uintptr_t)strings[i];
    low = at < low ? at : low;
    high = at + length > high ? at + length : high;
    total += length;
  }
  *start = count > 0 ? low : 0;
  *end = count > 0 ? high : 0;
  return count == 0 || high - low == total;
}

// glibc passes argc, argv and the environment to the constructors of a
// preloaded library. They run before the program registers anything with
// atexit, so the scan registered here runs after every other exit handler,
// the program's static destructors and the libraries' destructors. It is
// registered without a library handle: with one, the library's own
// destructor would run it early.
__attribute__((constructor)) static void scanner_start(int argc, char** argv, char** envp) {
  const char* report = environment_value(envp, "QUILLVAULT_SCAN_REPORT");
  if (report == NULL || length_of(report) >= sizeof workspace->report_path) {
    return;
  }
  workspace_size = (sizeof(struct Workspace) + PAGE - 1) / PAGE * PAGE;
  void* region =
      mmap(NULL, workspace_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    return;
  }
  workspace = region;
  workspace->report_fd = -1;
  copy_bytes(workspace->report_path, report, length_of(report) + 1);

  size_t variables = 0;
  while (envp[variables] != NULL) {
    ++variables;
  }
  if (!string_range(envp, variables, &environment_start, &environment_end)) {
    startup_error = "the environment strings do not lie together";
  }
  if (argc <= 0 || !string_range(argv, (size_t)argc, &arguments_start, &arguments_end)) {
    arguments_start = arguments_end = 0;
  }

  const char* markers = environment_value(envp, "QUILLVAULT_SCAN_MARKERS");
  if (markers != NULL) {
    const char* error = add_markers(markers, length_of(markers));
    if (error != NULL && startup_error == NULL) {
      startup_error = error;
    }
  }
  const char* late = environment_value(envp, "QUILLVAULT_SCAN_LATE_FD");
  if (late != NULL) {
    late_fd = 0;
    for (const volatile char* digit = late; *digit >= '0' && *digit <= '9'; ++digit) {
      late_fd = late_fd * 10 + (*digit - '0');
    }
  }
  const char* nondumpable = environment_value(envp, "QUILLVAULT_SCAN_NONDUMPABLE");
  if (nondumpable != NULL && nondumpable[0] == '1' && nondumpable[1] == '\0') {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && startup_error == NULL) {
      startup_error = "prctl(PR_SET_DUMPABLE) failed";
    }
  }
  if (__cxa_atexit(scan_at_exit, NULL, NULL) != 0 && startup_error == NULL) {
    startup_error = "the scan could not be registered to run at exit";
  }
  // The scan is of this process alone: the programs it starts (the clipboard's
  // programs, its own helper processes) neither load the scanner nor write
  // the report. Only the array of pointers changes; the strings stay where
  // they are, inside the range that the scan leaves out.
  static const char* const OWN_VARIABLES[] = {
      "LD_PRELOAD", "QUILLVAULT_SCAN_REPORT", "QUILLVAULT_SCAN_MARKERS",
      "QUILLVAULT_SCAN_LATE_FD", "QUILLVAULT_SCAN_NONDUMPABLE"};
  for (size_t i = 0; i < sizeof OWN_VARIABLES / sizeof OWN_VARIABLES[0]; ++i) {
    unsetenv(OWN_VARIABLES[i]);
  }
}

// A process that ends without exit() (std::_Exit on a fatal failure) is
// scanned too, once.
void _exit(int status) {
  scan_once("_exit");
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

void _Exit(int status) {
  scan_once("_Exit");
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
