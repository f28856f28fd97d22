
set -euo pipefail

LOKI_VERSION="3.0.0"
ARCH=$(uname -m)
case "$ARCH" in
  x86_64)  LOKI_ARCH="amd64" ;;
  aarch64) LOKI_ARCH="arm64" ;;
  armv7l)  LOKI_ARCH="arm"   ;;
  *)       echo "Unsupported arch: $ARCH"; exit 1 ;;
esac

# Download Loki if not already installed
if ! command -v loki &>/dev/null; then
  echo "→ Downloading Loki ${LOKI_VERSION} (${LOKI_ARCH})"
  curl -LO "https://github.com/grafana/loki/releases/download/v${LOKI_VERSION}/loki-linux-${LOKI_ARCH}.zip"
  unzip -o "loki-linux-${LOKI_ARCH}.zip"
  mv "loki-linux-${LOKI_ARCH}" /usr/bin/loki
  chmod +x /usr/bin/loki
  rm -f "loki-linux-${LOKI_ARCH}.zip"
  echo "✓ Loki installed"
else
  echo "✓ Loki already installed: $(loki --version 2>&1 | head -1)"
fi

# Write config
mkdir -p /etc/loki /var/loki/chunks /var/loki/rules
cat > /etc/loki/loki.yaml << 'LOKICFG'
auth_enabled: false

server:
  http_listen_port: 3100

common:
  path_prefix: /var/loki
  storage:
    filesystem:
      chunks_directory: /var/loki/chunks
      rules_directory:  /var/loki/rules
  replication_factor: 1
  ring:
    instance_addr: 127.0.0.1
    kvstore:
      store: inmemory

schema_config:
  configs:
    - from: 2024-01-01
      store: tsdb
      object_store: filesystem
      schema: v13
      index:
        prefix: index_
        period: 24h

limits_config:
  reject_old_samples: false
LOKICFG

# Write systemd service
cat > /etc/systemd/system/loki.service << 'SYSTEMD'
[Unit]
Description=Loki log aggregation
After=network.target

[Service]
ExecStart=/usr/bin/loki -config.file=/etc/loki/loki.yaml
Restart=on-failure
User=root

[Install]
WantedBy=multi-user.target
SYSTEMD

systemctl daemon-reload
systemctl enable loki
systemctl restart loki
echo "✓ Loki service started"
