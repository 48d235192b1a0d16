/* The floor of a small `create` or `view`: one process that loads libcurl and
 * libcrypto, computes as many SHA-256 blocks as key derivation does (200,000:
 * two per PBKDF2 iteration) and sends the same request as the command, over
 * HTTP/1.1 with the same header lines. Everything the command does beyond
 * this is its own overhead.
 *
 *   request_floor GET URL
 *   request_floor POST URL BODY_FILE
 *
 * The reply's body is read and thrown away; the exit status is 0 when a reply
 * arrived. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <curl/curl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { SHA256_BLOCKS = 200000 };

static size_t discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

/* The whole file, or NULL. */
static char* read_file(const char* path, long* length) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    return NULL;
  }
  char* bytes = NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (*length = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)*length + 1)) != NULL &&
      fread(bytes, 1, (size_t)*length, file) != (size_t)*length) {
    free(bytes);
    bytes = NULL;
  }
  fclose(file);
  return bytes;
}

int main(int argc, char** argv) {
  const int post = argc == 4 && strcmp(argv[1], "POST") == 0;
  if (!post && !(argc == 3 && strcmp(argv[1], "GET") == 0)) {
    fputs("usage: request_floor GET URL | request_floor POST URL BODY_FILE\n", stderr);
    return 2;
  }

  static const unsigned char block[64] = {1};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (int i = 0; i < SHA256_BLOCKS; ++i) {
    SHA256_Transform(&ctx, block);
  }
  unsigned char digest[32];
  SHA256_Final(digest, &ctx);

  long length = 0;
  char* body = post ? read_file(argv[3], &length) : NULL;
  if (post && body == NULL) {
    perror(argv[3]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  if (handle == NULL) {
    return 1;
  }
  struct curl_slist* headers = NULL;
  headers = curl_slist_append(headers, "accept: */*");
  if (post) {
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "expect:");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)length);
  }
  curl_easy_setopt(handle, CURLOPT_URL, argv[2]);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  free(body);
  if (code != CURLE_OK) {
    fprintf(stderr, "request_floor: %s\n", curl_easy_strerror(code));
    return 1;
  }
  /* The digest is printed so that the blocks cannot be optimised away. */
  fprintf(stderr, "status %ld, digest byte %u\n", status, digest[0]);
  return 0;
}
