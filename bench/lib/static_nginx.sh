# Sourced by benchmark drivers that compare chunkvault with nginx serving the same bytes as
# static files. Needs $nginx (the program), $work (scratch directory) and the array pids.
#
# start_static_nginx <port> <root> <probe path> [http directives...]: writes
# $work/nginx/nginx.conf (2 workers as the current user, no access log, temporary files
# under $work/nginx), starts nginx and waits until <probe path> answers.
start_static_nginx() {
  local port=$1 root=$2 probe=$3
  shift 3
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
user $(id -un) $(id -gn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  $*
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port$probe" && break; sleep 0.1; done
}
