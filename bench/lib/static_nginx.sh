# Sourced by benchmark drivers that put nginx next to the project. Needs $nginx (the
# program), $work (scratch directory) and the array pids.
#
# start_static_nginx <port> <root> <probe path> [http directives...]: writes
# $work/nginx/nginx.conf ($static_nginx_workers workers, default 2, as the current user,
# temporary files under $work/nginx, one server on 127.0.0.1:<port> serving <root> plus the
# directives in $static_nginx_server), starts nginx and waits until <probe path> gets an
# HTTP answer (any status); fails when none comes. No access log, unless
# static_nginx_access_log names its file; with static_nginx_cpus set nginx runs on those
# cores only (taskset) with one worker per core.
#
# Next to edgecast (bench/lib/edgecast_vault.sh) both sides get the same cores and the
# same logging: static_nginx_like_edgecast sets both variables.
start_static_nginx() {
  local port=$1 root=$2 probe=$3
  shift 3
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes ${static_nginx_workers:-2};
user $(id -un) $(id -gn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log ${static_nginx_access_log:-off};
  $*
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $root; ${static_nginx_server:-} }
}
CONF
  if [ -n "${static_nginx_cpus:-}" ]; then
    taskset -c "$static_nginx_cpus" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
  else
    "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
  fi
  for _ in $(seq 50); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$probe")" != 000 ] && return 0
    sleep 0.1
  done
  echo "nginx does not answer on port $port (see $work/nginx/error.log)" >&2
  return 1
}

# The same cores as edgecast ($bench_server_cpus of services.sh), one worker per core, an
# access log line per request.
static_nginx_like_edgecast() {
  static_nginx_cpus=$bench_server_cpus
  static_nginx_workers=$bench_server_count
  static_nginx_access_log=$work/nginx/access.log
}
