/*
 * vcard_bridge: puts a virtual CAC card (libcacard, keys and certificates from an
 * NSS database) into a vpcd reader of pcscd, for the end-to-end tests.
 *
 *   vcard_bridge --db DIR [--host 127.0.0.1] [--port 35963] [--count FILE] [--log FILE]
 *                [--held FILE] [--hold-ins XX]
 *
 * The card is the first libcacard reader that holds a token (with `use_hw=removable`
 * every removable slot of the database's modules is a reader). The bridge connects to
 * the vpcd driver inside pcscd (port 35963 is the reader "Virtual PCD 00 00", 35964
 * "Virtual PCD 00 01") and answers it: each message carries a two-byte big-endian
 * length; a one-byte message is a control (0 power off, 1 power on, 2 reset, 4 send
 * the ATR), anything longer is a command APDU whose response goes back the same way.
 *
 * The bridge counts the command APDUs it passes to the card. After each one it writes
 * the count to the --count file (replaced whole, so a reader never sees half a
 * number), and again on SIGUSR1. --log appends each APDU and its response in hex.
 *
 * SIGUSR2 arms a hold: the next command APDU (the next one with instruction byte XX
 * when --hold-ins is given) is not passed to the card and gets no response, as with a
 * card pulled in the middle of an operation; the --held file then says "held" (it says
 * "armed" once the bridge has taken the signal). A test pulls the card at that moment
 * by stopping the bridge.
 *
 * SIGTERM or SIGINT closes the connection, which takes the card out of the reader;
 * starting the bridge again puts it back. When pcscd drops the connection, the bridge
 * connects again.
 */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <libcacard.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { CTRL_OFF = 0, CTRL_ON = 1, CTRL_RESET = 2, CTRL_ATR = 4 };
enum { MAX_MESSAGE = 0xFFFF };

static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t count_requested;
static volatile sig_atomic_t hold_requested;

static const char *count_path;
static const char *held_path;
static int hold_instruction = -1;
static int hold_armed;
static FILE *apdu_log;
static unsigned long apdu_count;

/* The readers libcacard announces, numbered in the order they come. */
static pthread_mutex_t readers_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t readers_changed = PTHREAD_COND_INITIALIZER;
static vreader_id_t next_reader_id;
/* Whether each reader (by id) held a card at its last event: libcacard repeats the
 * removal event of an empty slot, which is noted only once. */
static unsigned char reader_had_card[256];

static void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("vcard_bridge: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static void note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("vcard_bridge: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

static void on_stop(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void on_count(int sig) {
  (void)sig;
  count_requested = 1;
}

static void on_hold(int sig) {
  (void)sig;
  hold_requested = 1;
}

/* Replaces the count file with the current count (write beside it, then rename). */
static void write_count(void) {
  if (!count_path) return;
  char temporary[4096];
  if (snprintf(temporary, sizeof temporary, "%s.tmp", count_path) >= (int)sizeof temporary) return;
  FILE *f = fopen(temporary, "w");
  if (!f) {
    note("cannot write %s: %s", temporary, strerror(errno));
    return;
  }
  fprintf(f, "%lu\n", apdu_count);
  if (fclose(f) == 0) rename(temporary, count_path);
}

/* Replaces the --held file with `state`. */
static void write_held(const char *state) {
  if (!held_path) return;
  char temporary[4096];
  if (snprintf(temporary, sizeof temporary, "%s.tmp", held_path) >= (int)sizeof temporary) return;
  FILE *f = fopen(temporary, "w");
  if (!f) return;
  fprintf(f, "%s\n", state);
  if (fclose(f) == 0) rename(temporary, held_path);
}

/* Acts on the signals that came since the last look. */
static void take_signals(void) {
  if (count_requested) {
    count_requested = 0;
    write_count();
  }
  if (hold_requested) {
    hold_requested = 0;
    hold_armed = 1;
    write_held("armed");
  }
}

static void log_bytes(const char *direction, const unsigned char *bytes, int length) {
  if (!apdu_log) return;
  fputs(direction, apdu_log);
  for (int i = 0; i < length; ++i) fprintf(apdu_log, "%02X", bytes[i]);
  fputc('\n', apdu_log);
  fflush(apdu_log);
}

/* Drains libcacard's event queue: gives each new reader an id and wakes the main
 * thread, which waits for a reader with a card in it. */
/* When the APDU being passed started (seconds, monotonic), 0 between APDUs. NSS, under
 * libcacard, can deadlock a login against its own token-event thread; the card then
 * never answers again. The watchdog ends the bridge instead (exit status 75, "the card
 * hung"), which pulls the card, so that a test can put it back rather than wait forever. */
static volatile sig_atomic_t apdu_started;
enum { kStuckSeconds = 20, kStuckStatus = 75 };

static long monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec;
}

static void *watchdog_thread(void *unused) {
  (void)unused;
  for (;;) {
    sleep(1);
    long started = apdu_started;
    if (started != 0 && monotonic_seconds() - started > kStuckSeconds) {
      static const char line[] = "vcard_bridge: the card hung on an APDU; ending\n";
      if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
      }
      _exit(kStuckStatus);
    }
  }
  return NULL;
}

static void *event_thread(void *unused) {
  (void)unused;
  for (;;) {
    VEvent *event = vevent_wait_next_vevent();
    if (!event) break;
    pthread_mutex_lock(&readers_lock);
    switch (event->type) {
      case VEVENT_READER_INSERT:
        vreader_set_id(event->reader, next_reader_id++);
        note("reader %u: %s", vreader_get_id(event->reader), vreader_get_name(event->reader));
        break;
      case VEVENT_CARD_INSERT:
      case VEVENT_CARD_REMOVE: {
        int in = event->type == VEVENT_CARD_INSERT;
        vreader_id_t id = vreader_get_id(event->reader);
        unsigned char *had = id < sizeof reader_had_card ? &reader_had_card[id] : NULL;
        if (!had || *had != (in ? 2 : 1)) note("card %s reader %s", in ? "in" : "out of", vreader_get_name(event->reader));
        if (had) *had = in ? 2 : 1;
        break;
      }
      default:
        break;
    }
    pthread_cond_broadcast(&readers_changed);
    pthread_mutex_unlock(&readers_lock);
    vevent_delete(event);
  }
  return NULL;
}

/* The first reader holding a card (a new reference), waiting up to `seconds`. */
static VReader *reader_with_card(int seconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  VReader *found = NULL;
  pthread_mutex_lock(&readers_lock);
  while (!found && !stop_requested) {
    VReaderList *list = vreader_get_reader_list();
    for (VReaderListEntry *entry = vreader_list_get_first(list); entry && !found;
         entry = vreader_list_get_next(entry)) {
      VReader *reader = vreader_list_get_reader(entry);
      if (vreader_card_is_present(reader) == VREADER_OK) found = reader;
      else vreader_free(reader);
    }
    vreader_list_delete(list);
    if (found) break;
    /* Card events can come before the reader is listed: look again now and then. */
    struct timespec soon;
    clock_gettime(CLOCK_REALTIME, &soon);
    soon.tv_sec += 1;
    if (soon.tv_sec > deadline.tv_sec) soon = deadline;
    if (pthread_cond_timedwait(&readers_changed, &readers_lock, &soon) == ETIMEDOUT) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec >= deadline.tv_sec) break;
    }
  }
  pthread_mutex_unlock(&readers_lock);
  return found;
}

/* Reads exactly `length` bytes; 0 on success, -1 when the peer closed or a stop came. */
static int read_exactly(int fd, unsigned char *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    struct pollfd waiting = {.fd = fd, .events = POLLIN};
    int ready = poll(&waiting, 1, 500);
    if (stop_requested) return -1;
    take_signals();
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) continue;
    ssize_t got = recv(fd, buffer + done, length - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += (size_t)got;
  }
  return 0;
}

static int send_message(int fd, const unsigned char *bytes, int length) {
  unsigned char message[2 + MAX_MESSAGE];
  if (length < 0 || length > MAX_MESSAGE) return -1;
  message[0] = (unsigned char)(length >> 8);
  message[1] = (unsigned char)length;
  memcpy(message + 2, bytes, (size_t)length);
  size_t total = (size_t)length + 2;
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = send(fd, message + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += (size_t)n;
  }
  return 0;
}

/* Connects to vpcd, trying again every 100 ms (pcscd may still be starting) until a
 * stop comes. */
static int connect_to_vpcd(const char *host, int port) {
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) die("not an IPv4 address: %s", host);
  while (!stop_requested) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: %s", strerror(errno));
    if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    struct timespec pause = {.tv_sec = 0, .tv_nsec = 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return -1;
}

/* Serves one vpcd connection until it ends or a stop comes. */
static void serve(int fd, VReader *reader, const unsigned char *atr, int atr_length) {
  static unsigned char request[MAX_MESSAGE];
  static unsigned char response[MAX_MESSAGE];
  for (;;) {
    unsigned char head[2];
    if (read_exactly(fd, head, 2) != 0) return;
    int length = (head[0] << 8) | head[1];
    if (length == 0) continue;
    if (read_exactly(fd, request, (size_t)length) != 0) return;
    if (length == 1) {
      unsigned char scratch[64];
      int scratch_length = sizeof scratch;
      switch (request[0]) {
        case CTRL_OFF:
          vreader_power_off(reader);
          break;
        case CTRL_ON:
        case CTRL_RESET:
          /* A reset ends the card's login, as on a real card. */
          vreader_power_on(reader, scratch, &scratch_length);
          break;
        case CTRL_ATR:
          if (send_message(fd, atr, atr_length) != 0) return;
          break;
        default:
          note("unknown control %u", request[0]);
          break;
      }
      continue;
    }
    take_signals();
    if (hold_armed && (hold_instruction < 0 || (length >= 2 && request[1] == hold_instruction))) {
      log_bytes("held ", request, length);
      write_held("held");
      note("holding an APDU until stopped");
      while (!stop_requested) {
        struct timespec pause = {.tv_sec = 0, .tv_nsec = 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
      }
      return;
    }
    int response_length = sizeof response;
    log_bytes("> ", request, length);
    apdu_started = monotonic_seconds();
    VReaderStatus status = vreader_xfr_bytes(reader, request, length, response, &response_length);
    apdu_started = 0;
    if (status != VREADER_OK) {
      /* No card answer: a transport failure, as a card that stopped answering. */
      note("APDU not passed (reader status %d)", (int)status);
      return;
    }
    ++apdu_count;
    write_count();
    log_bytes("< ", response, response_length);
    if (send_message(fd, response, response_length) != 0) return;
  }
}

static void usage(void) {
  fprintf(stderr,
          "usage: vcard_bridge --db DIR [--host ADDRESS] [--port PORT] [--count FILE] [--log FILE]\n"
          "                    [--held FILE] [--hold-ins XX] [--wait SECONDS]\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *db = NULL;
  const char *host = "127.0.0.1";
  const char *log_path = NULL;
  int port = 35963;
  int wait_seconds = 30;
  static const struct option options[] = {
      {"db", required_argument, NULL, 'd'},    {"host", required_argument, NULL, 'h'},
      {"port", required_argument, NULL, 'p'},  {"count", required_argument, NULL, 'c'},
      {"log", required_argument, NULL, 'l'},   {"wait", required_argument, NULL, 'w'},
      {"held", required_argument, NULL, 'H'},  {"hold-ins", required_argument, NULL, 'i'},
      {NULL, 0, NULL, 0}};
  for (int option; (option = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (option) {
      case 'd': db = optarg; break;
      case 'h': host = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'c': count_path = optarg; break;
      case 'l': log_path = optarg; break;
      case 'w': wait_seconds = atoi(optarg); break;
      case 'H': held_path = optarg; break;
      case 'i': hold_instruction = (int)strtol(optarg, NULL, 16) & 0xFF; break;
      default: usage();
    }
  }
  if (!db || optind != argc || port <= 0 || port > 65535) usage();
  if (log_path && !(apdu_log = fopen(log_path, "a"))) die("cannot open %s: %s", log_path, strerror(errno));

  struct sigaction stop = {.sa_handler = on_stop};
  sigaction(SIGTERM, &stop, NULL);
  sigaction(SIGINT, &stop, NULL);
  struct sigaction count = {.sa_handler = on_count};
  sigaction(SIGUSR1, &count, NULL);
  struct sigaction hold = {.sa_handler = on_hold};
  sigaction(SIGUSR2, &hold, NULL);
  write_count();

  char arguments[4200];
  if (snprintf(arguments, sizeof arguments, "db=\"sql:%s\" use_hw=removable", db) >= (int)sizeof arguments)
    die("database path too long");
  VCardEmulOptions *emul_options = vcard_emul_options(arguments);
  if (!emul_options) die("libcacard refused the options %s", arguments);
  /* The event queue is made by vcard_emul_init; the events of the readers it finds
   * wait there for the thread. */
  if (vcard_emul_init(emul_options) != VCARD_EMUL_OK) die("libcacard could not open the NSS database %s", db);
  pthread_t events;
  if (pthread_create(&events, NULL, event_thread, NULL) != 0) die("cannot start the event thread");
  pthread_t watchdog;
  if (pthread_create(&watchdog, NULL, watchdog_thread, NULL) != 0) die("cannot start the watchdog");

  VReader *reader = reader_with_card(wait_seconds);
  if (!reader) die("no token in any removable slot of %s", db);
  unsigned char atr[64];
  int atr_length = sizeof atr;
  /* The ATR is the card's and stays the same; vpcd asks for it on every presence
   * check, which must not reset the card. */
  if (vreader_power_on(reader, atr, &atr_length) != VREADER_OK) die("the card gives no ATR");
  note("card of reader %s ready, vpcd %s:%d", vreader_get_name(reader), host, port);

  while (!stop_requested) {
    int fd = connect_to_vpcd(host, port);
    if (fd < 0) break;
    serve(fd, reader, atr, atr_length);
    close(fd);
  }
  write_count();
  note("stopped after %lu APDUs", apdu_count);
  /* Leaving without vcard_emul_finalize: NSS keeps the token open until exit, and the
   * card left the reader when the connection closed. */
  _exit(0);
}
