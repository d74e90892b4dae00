# shellcheck shell=bash
# Sourced by scripts that run a local origin (scripts/demo.sh,
# scripts/bench-delivery.sh).
#
# nginx_config DIR LOG_FORMAT SERVERS: prints the configuration of an nginx
# run as `nginx -p DIR -c DIR/nginx.conf -e DIR/error.log -g 'daemon off;'`:
# one process as the caller's own user (root, or root of the caller's user
# namespace; the files it serves and its temporary folders are the
# caller's), its pid, logs and temporary files in DIR (DIR/temp must exist),
# the access log DIR/access.log in LOG_FORMAT (nginx variables), .json and
# .sig served as JSON, and SERVERS: the server blocks and any other
# directives of the http block.
nginx_config() {
    local dir=$1 log_format=$2 servers=$3
    cat <<CONF
master_process off;
user root root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
    log_format transfer '$log_format';
    access_log $dir/access.log transfer;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    types { application/json json sig; }
    default_type application/octet-stream;
$servers
}
CONF
}
