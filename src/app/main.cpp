// Entry point of the Halvo program.
#include <sys/stat.h>

#include "app/library_run.h"
#include "core/allocator_settings.h"

int main(int argc, char** argv) {
  halvo::core::apply_allocator_settings();
  // Everything the program creates (profile databases and their journals, keys, attachments,
  // logs, the registry) holds private data: files 0600 and folders 0700, whatever umask the
  // program was started with.
  ::umask(077);
  return halvo::app::library_run(argc, argv);
}
