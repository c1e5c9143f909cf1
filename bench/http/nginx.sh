# Sourced by the lib/http benchmark scripts: the nginx they are compared
# with, serving the same fixed 302 and the same static directory.
#   start_nginx WORK PORT   writes WORK/nginx/nginx.conf, starts nginx on
#                           127.0.0.1:PORT (one worker per core, no access
#                           log), sets nginx_pid and waits until it answers.
start_nginx() {
  local work=$1 port=$2
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    location = /redirect { return 302 https://idp.example/authorize?client_id=bench&state=xyz; }
    location /static/ { alias $work/static/; }
  }
}
CONF
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/static/style.css" && break; sleep 0.1; done
}
