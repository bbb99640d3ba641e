package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

// The ciphers the Shadowsocks client of v2ray-core has, by the names shadowsocks-libev gives them.
var supportedMethods = []string{"chacha20-ietf-poly1305", "aes-256-gcm", "aes-128-gcm"}

// tunnelConfig holds the members of ss-local's configuration file that the tunnel uses. Pointers
// tell a member left out from one given as zero.
type tunnelConfig struct {
	Server       *string `json:"server"`
	ServerPort   *int    `json:"server_port"`
	LocalAddress *string `json:"local_address"`
	LocalPort    *int    `json:"local_port"`
	Password     *string `json:"password"`
	Method       *string `json:"method"`
	Timeout      *int    `json:"timeout"`
	Plugin       *string `json:"plugin"`
}

// tunnelSettings is a configuration checked and completed with ss-local's defaults.
type tunnelSettings struct {
	server         string
	serverPort     uint32
	localAddress   string
	localPort      uint32
	password       string
	method         string
	timeoutSeconds uint32
}

const (
	defaultLocalAddress   = "127.0.0.1"
	defaultTimeoutSeconds = 60
)

// readSettings reads and checks the configuration file; its error says what is wrong in words a
// user can act on.
func readSettings(path string) (tunnelSettings, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return tunnelSettings{}, fmt.Errorf("cannot read the configuration: %v", err)
	}
	settings, err := parseSettings(text)
	if err != nil {
		return tunnelSettings{}, fmt.Errorf("%s: %v", path, err)
	}
	return settings, nil
}

func parseSettings(text []byte) (tunnelSettings, error) {
	var config tunnelConfig
	decoder := json.NewDecoder(bytes.NewReader(text))
	if err := decoder.Decode(&config); err != nil {
		return tunnelSettings{}, fmt.Errorf("not a JSON object with ss-local's members: %v", err)
	}
	if decoder.More() {
		return tunnelSettings{}, fmt.Errorf("text follows the JSON object")
	}
	if config.Plugin != nil && *config.Plugin != "" {
		return tunnelSettings{}, fmt.Errorf("plugins are not supported (plugin %q)", *config.Plugin)
	}
	settings := tunnelSettings{localAddress: defaultLocalAddress, timeoutSeconds: defaultTimeoutSeconds}
	var err error
	if settings.server, err = requiredText("server", config.Server); err != nil {
		return tunnelSettings{}, err
	}
	if settings.serverPort, err = port("server_port", config.ServerPort); err != nil {
		return tunnelSettings{}, err
	}
	if settings.localPort, err = port("local_port", config.LocalPort); err != nil {
		return tunnelSettings{}, err
	}
	if config.LocalAddress != nil {
		if settings.localAddress, err = requiredText("local_address", config.LocalAddress); err != nil {
			return tunnelSettings{}, err
		}
	}
	if settings.password, err = requiredText("password", config.Password); err != nil {
		return tunnelSettings{}, err
	}
	if settings.method, err = method(config.Method); err != nil {
		return tunnelSettings{}, err
	}
	if config.Timeout != nil {
		if *config.Timeout <= 0 {
			return tunnelSettings{}, fmt.Errorf("timeout must be a number of seconds above 0, not %d", *config.Timeout)
		}
		settings.timeoutSeconds = uint32(*config.Timeout)
	}
	return settings, nil
}

func requiredText(name string, value *string) (string, error) {
	if value == nil || *value == "" {
		return "", fmt.Errorf("%s is missing", name)
	}
	return *value, nil
}

func port(name string, value *int) (uint32, error) {
	if value == nil {
		return 0, fmt.Errorf("%s is missing", name)
	}
	if *value < 1 || *value > 65535 {
		return 0, fmt.Errorf("%s %d is not a port (1 to 65535)", name, *value)
	}
	return uint32(*value), nil
}

func method(value *string) (string, error) {
	if value == nil || *value == "" {
		return "", fmt.Errorf("method is missing (supported: %s)", strings.Join(supportedMethods, ", "))
	}
	for _, supported := range supportedMethods {
		if strings.EqualFold(*value, supported) {
			return supported, nil
		}
	}
	return "", fmt.Errorf("cipher %q is not supported (supported: %s)", *value, strings.Join(supportedMethods, ", "))
}
