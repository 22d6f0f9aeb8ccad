/* Preloaded into a window program (and, through the environment, into the web and network
 * processes it starts) by window_start_timeline.py: appends one line per stage of the start to the
 * file named by QO_START_MARKS,
 *
 *   <CLOCK_MONOTONIC s> <CLOCK_REALTIME s> <pid> <program> <stage> [detail]
 *
 * Stages: main (main() reached: the program loaded and its libraries' initialisers run), gtk_init
 * (begin, end), gtk_main, load_asked (the first load a view is given), load (the view's load events),
 * request (a page asked of the program's own URI scheme), message (a page message reached the
 * program), page (the page's own clock, read 1.5 s after its load event: navigation and paint
 * timing and its marks, as JSON). The wrapped functions are reached through the dynamic linker's
 * next definition, so the program runs as it would without this library.
 *
 * Built by window_start_timeline.py:
 *   cc -O2 -shared -fPIC start_marks.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static int marks_fd = -1;
static char program[64];

static void mark(const char *stage, const char *detail) {
  if (marks_fd < 0) return;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  char line[8192];
  int n = snprintf(line, sizeof line, "%ld.%09ld %ld.%09ld %d %s %s %s\n", (long)mono.tv_sec,
                   mono.tv_nsec, (long)real.tv_sec, real.tv_nsec, (int)getpid(), program, stage,
                   detail != NULL ? detail : "");
  if (n <= 0) return;
  if (n >= (int)sizeof line) {  // cut, but still one line
    n = sizeof line;
    line[n - 1] = '\n';
  }
  if (write(marks_fd, line, (size_t)n) < 0) return;
}

__attribute__((constructor)) static void open_marks(void) {
  const char *path = getenv("QO_START_MARKS");
  if (path != NULL) marks_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  char exe[256] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const char *base = strrchr(exe, '/');
    snprintf(program, sizeof program, "%s", base != NULL ? base + 1 : exe);
  }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

typedef int (*main_fn)(int, char **, char **);
static main_fn program_main;

static int marked_main(int argc, char **argv, char **envp) {
  mark("main", NULL);
  return program_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
  program_main = main;
  return NEXT(__libc_start_main)(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}

gboolean gtk_init_check(int *argc, char ***argv) {
  mark("gtk_init", "begin");
  gboolean ok = NEXT(gtk_init_check)(argc, argv);
  mark("gtk_init", "end");
  return ok;
}

void gtk_init(int *argc, char ***argv) {
  mark("gtk_init", "begin");
  NEXT(gtk_init)(argc, argv);
  mark("gtk_init", "end");
}

void gtk_main(void) {
  mark("gtk_main", NULL);
  NEXT(gtk_main)();
}

static const char *const kLoadEvents[] = {"started", "redirected", "committed", "finished"};

static void page_clock_read(GObject *view, GAsyncResult *result, gpointer data) {
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  if (value == NULL) return;
  char *text = jsc_value_to_string(value);
  mark("page", text);
  g_free(text);
  g_object_unref(value);
}

static gboolean read_page_clock(gpointer view) {
  static const char kScript[] =
      "JSON.stringify({origin: performance.timeOrigin, uri: location.href,"
      " nav: performance.getEntriesByType('navigation').map((e) => e.toJSON()),"
      " paint: performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]),"
      " marks: performance.getEntriesByType('mark').map((e) => [e.name, e.startTime])})";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kScript, -1, NULL, NULL, NULL,
                                      page_clock_read, NULL);
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  char detail[1024];
  const char *uri = webkit_web_view_get_uri(view);
  snprintf(detail, sizeof detail, "%s %s", kLoadEvents[event], uri != NULL ? uri : "");
  mark("load", detail);
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(1500, read_page_clock, g_object_ref(view));
}

static void watch_view(WebKitWebView *view, const char *what) {
  mark("load_asked", what);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  watch_view(view, uri);
  NEXT(webkit_web_view_load_uri)(view, uri);
}

void webkit_web_view_load_html(WebKitWebView *view, const gchar *content, const gchar *base) {
  watch_view(view, "html");
  NEXT(webkit_web_view_load_html)(view, content, base);
}

const gchar *webkit_uri_scheme_request_get_path(WebKitURISchemeRequest *request) {
  const gchar *path = NEXT(webkit_uri_scheme_request_get_path)(request);
  mark("request", path);
  return path;
}

// The window program reads each page message as JSON: its first 240 characters name it.
char *jsc_value_to_json(JSCValue *value, guint indent) {
  char *text = NEXT(jsc_value_to_json)(value, indent);
  char detail[256];
  snprintf(detail, sizeof detail, "%.240s", text != NULL ? text : "");
  for (char *c = detail; *c != '\0'; ++c)
    if (*c == '\n') *c = ' ';
  mark("message", detail);
  return text;
}
