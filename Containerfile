# The tarnwick container image: the bot alone, as a non-root user (uid and
# gid 10001), with its bindings on a volume. Build it from the source tree
# once the pinned google-proto-files tarball is in the tree's downloads/
# (the build stage has no npm):
#   scripts/package --fetch
#   podman build -t tarnwick .
# For a Raspberry Pi (arm64) as well, in one manifest list:
#   podman build --platform linux/amd64,linux/arm64 \
#     --build-arg BUILDPLATFORM=linux/amd64 --manifest tarnwick-multiarch .
# The build stage runs on the build machine's own platform (BUILDPLATFORM,
# which podman 4.3 does not set by itself) and cross-builds for the other
# one; only the runtime stage's package installs run under emulation
# (qemu-user-static registered with binfmt).
# Settings come from the environment (-e, --env-file, compose's env_file);
# a .env mounted at /etc/tarnwick/.env is read as well.
ARG BASE=docker.io/library/debian:bookworm-slim
# The build stage's base, for the build machine's platform.
ARG BUILD_BASE=${BASE}
ARG BUILDPLATFORM
ARG TARGETPLATFORM

# --- build: the development packages and the Release binary -------------------
FROM --platform=$BUILDPLATFORM ${BUILD_BASE} AS build
# Left behind untagged by each build, so that the next one starts from it:
#   podman image prune -f --filter label=tarnwick.stage=build
# removes those stages.
LABEL tarnwick.stage=build
# The platform the image is for (set by podman from --platform).
ARG TARGETARCH
RUN set -eu; host=""; cross=""; \
    if [ -n "${TARGETARCH}" ] && [ "${TARGETARCH}" != "$(dpkg --print-architecture)" ]; then \
      [ "${TARGETARCH}" = arm64 ] || { echo "no cross build for ${TARGETARCH}" >&2; exit 1; }; \
      dpkg --add-architecture "${TARGETARCH}"; \
      host=":${TARGETARCH}"; cross="crossbuild-essential-${TARGETARCH}"; \
    fi; \
    apt-get update -q; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      cmake ninja-build g++ pkg-config ccache ${cross} \
      protobuf-compiler protobuf-compiler-grpc nlohmann-json3-dev \
      libgrpc++-dev${host} libprotobuf-dev${host} libcurl4-openssl-dev${host} \
      libfmt-dev${host} libsqlite3-dev${host} libssl-dev${host} \
      libnghttp2-dev${host} libutf8proc-dev${host}; \
    rm -rf /var/lib/apt/lists/*
COPY . /src
RUN test -f /src/downloads/google-proto-files-*.tgz || { \
      echo "downloads/ holds no google-proto-files tarball: run scripts/package --fetch first" >&2; \
      exit 1; }
RUN --mount=type=cache,target=/root/.cache/ccache \
    set -eu; cross=""; strip=strip; \
    if [ -n "${TARGETARCH}" ] && [ "${TARGETARCH}" != "$(dpkg --print-architecture)" ]; then \
      cross="-DCMAKE_TOOLCHAIN_FILE=/src/cmake/aarch64-linux-gnu.cmake"; \
      strip=aarch64-linux-gnu-strip; \
    fi; \
    CCACHE_DIR=/root/.cache/ccache cmake -S /src -B /build -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      -DTARNWICK_TESTS=OFF ${cross} \
      -DTARNWICK_DOWNLOAD_CACHE=/src/downloads; \
    CCACHE_DIR=/root/.cache/ccache cmake --build /build --target tarnwick; \
    install -D -s --strip-program="${strip}" -m 0755 /build/bin/tarnwick/tarnwick \
      /out/usr/bin/tarnwick

# --- runtime: the shared libraries the binary links (gRPC, protobuf and
# abseil are linked in statically), CA certificates and time zones; name
# resolution is glibc's own (files and dns are built into libc) -------------
FROM --platform=${TARGETPLATFORM} ${BASE}
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      ca-certificates tzdata libcurl4 libsqlite3-0 libfmt9 libutf8proc2 \
 && apt-get clean \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/debconf/*-old \
      /var/log/apt /var/log/dpkg.log \
 && groupadd --system --gid 10001 tarnwick \
 && useradd --system --gid tarnwick --home-dir /var/lib/tarnwick --no-create-home \
      --uid 10001 --shell /usr/sbin/nologin tarnwick \
 && install -d -m 0700 -o tarnwick -g tarnwick /var/lib/tarnwick \
 && install -d -m 0755 /etc/tarnwick \
 && echo '# Settings come from the environment; mount a .env here to use one.' \
      >/etc/tarnwick/.env
COPY --from=build /out/ /
# The bot reads .env from its working directory; variables given to the
# container win over it.
WORKDIR /etc/tarnwick
ENV BINDINGS_DB=/var/lib/tarnwick/bindings.db
VOLUME /var/lib/tarnwick
USER tarnwick
# The bot is PID 1: a stop signal ends it itself.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/tarnwick"]
