/* The many-children job with GLib's GSubprocess: one main loop, each
 * child's output taken with g_subprocess_communicate_async. Prints the
 * seconds it took. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* Every child is started before the loop runs; each completion callback then adds its byte count
   to the shared total and counts down, and the last one quits the loop so that main can check the
   total. */
static int left;
static gsize total;
static GMainLoop* loop;

static void done(GObject* source, GAsyncResult* res, gpointer data) {
  GBytes* out = NULL;
  (void)data;
  /* A failed exchange adds nothing but still counts down, so the loop ends and the total comes out
     short. */
  if (g_subprocess_communicate_finish(G_SUBPROCESS(source), res, &out, NULL, NULL)) {
    total += g_bytes_get_size(out);
    g_bytes_unref(out);
  }
  g_object_unref(source);
  if (--left == 0) g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
  const char* writer = argv[1];
  int n = atoi(argv[2]);
  const char* size = argv[3];
  gint64 t0 = g_get_monotonic_time();
  loop = g_main_loop_new(NULL, FALSE);
  /* Callbacks run only inside the loop, so the count is complete before the first decrement. */
  left = n;
  for (int i = 0; i < n; ++i) {
    GSubprocess* p = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, NULL, writer, size, "0", NULL);
    if (p == NULL) return 1;
    g_subprocess_communicate_async(p, NULL, NULL, done, NULL);
  }
  g_main_loop_run(loop);
  if (total != (gsize)n * strtoull(size, NULL, 10)) {
    fprintf(stderr, "short\n");
    return 1;
  }
  printf("%.6f\n", (double)(g_get_monotonic_time() - t0) / 1e6);
  return 0;
}
